#include "commands/lockdown_commands.h"
#include "lockdown/environment_check.h"
#include "lockdown_fakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumedrix {
namespace {

    using ::testing::ElementsAre;
    using testing::FakeIfconfig;
    using testing::FakeProcess;
    using testing::FakeProcessSource;
    using testing::FakeSignaller;
    using ::testing::IsEmpty;
    using ::testing::UnorderedElementsAreArray;

    std::vector<FakeProcess> processes_named(std::vector<std::string> const& names)
    {
        std::vector<FakeProcess> processes;
        Pid pid = 300;
        for (auto const& name : names)
            processes.push_back({ pid++, 1, name });
        return processes;
    }

    struct CheckCase {
        char const* label;
        std::vector<std::string> running;
        std::vector<std::string> blocked;
        std::optional<std::string> ifconfig; // nothing: cannot be started
        bool vm_detected;
        std::vector<std::string> vm_processes;
        std::vector<std::string> remote_desktop;
        std::vector<std::string> blocked_found;
        int ifconfig_runs;
    };

    char const* const plain_ifconfig = "eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500\n"
                                       "        ether 52:54:00:12:34:56  txqueuelen 1000  (Ethernet)\n";

    class EnvironmentCheck : public ::testing::TestWithParam<CheckCase> { };

    TEST_P(EnvironmentCheck, ReportsWhatItFound)
    {
        auto const& c = GetParam();
        auto source = std::make_shared<FakeProcessSource>(processes_named(c.running));
        auto ifconfig = std::make_shared<FakeIfconfig>(c.ifconfig);
        EnvironmentCheckBackends const backends {
            { source, std::make_shared<FakeSignaller>(), std::chrono::milliseconds(2000) }, ifconfig
        };

        auto const checked = run_environment_check(c.blocked, backends);
        ASSERT_TRUE(checked) << checked.error();
        auto const& result = *checked;

        EXPECT_EQ(result.vm_detected, c.vm_detected);
        EXPECT_THAT(result.vm_processes, UnorderedElementsAreArray(c.vm_processes));
        EXPECT_EQ(result.remote_desktop_detected, !c.remote_desktop.empty());
        EXPECT_THAT(result.remote_desktop_processes, UnorderedElementsAreArray(c.remote_desktop));
        EXPECT_EQ(result.blocked_apps_found, c.blocked_found);
        EXPECT_EQ(result.passed, !c.vm_detected && c.remote_desktop.empty() && c.blocked_found.empty());
        EXPECT_EQ(ifconfig->runs(), c.ifconfig_runs);
        EXPECT_EQ(source->snapshot_count(), 3) << "one snapshot per part of the check";
    }

    INSTANTIATE_TEST_SUITE_P(Table, EnvironmentCheck,
        ::testing::Values(
            CheckCase { "Clean", { "bash", "Xorg" }, { "zoom" }, plain_ifconfig, false, {}, {}, {}, 1 },
            CheckCase { "GuestToolsWithoutRunningIfconfig", { "vmtoolsd", "VBoxService", "bash" }, {},
                "ether 08:00:27:aa:bb:cc", true, { "vmtoolsd", "VBoxService" }, {}, {}, 0 },
            CheckCase { "GuestToolsByPatternInsideName", { "my-VMwareUser-helper", "prl_tools_service" }, {},
                plain_ifconfig, true, { "my-VMwareUser-helper", "prl_tools_service" }, {}, {}, 0 },
            CheckCase {
                "AdapterPrefixWithColons", { "bash" }, {}, "ether 08:00:27:aa:bb:cc", true, {}, {}, {}, 1 },
            CheckCase { "AdapterPrefixWithHyphensInCapitals", { "bash" }, {}, "HWaddr 00-0C-29-AA-BB-CC",
                true, {}, {}, {}, 1 },
            CheckCase { "PrefixAnywhereInTheOutput", { "bash" }, {}, "inet6 fe80::1 note 00:1c:42:00", true,
                {}, {}, {}, 1 },
            CheckCase { "IfconfigCannotStart", { "bash" }, {}, std::nullopt, false, {}, {}, {}, 1 },
            CheckCase { "RemoteDesktopExactAfterCase", { "TeamViewer", "TeamViewer_Service", "teamviewerd" },
                {}, plain_ifconfig, false, {}, { "TeamViewer", "teamviewerd" }, {}, 1 },
            CheckCase { "RemoteDesktopPathsAndExeSuffixes",
                { "AnyDesk.exe", "C:\\Program Files\\RustDesk\\rustdesk.exe",
                    "/opt/splashtop/SplashtopStreamer", "logmein.exe.EXE", "anydesk.exe.old",
                    "x/anydesk/bash" },
                {}, plain_ifconfig, false, {},
                { "AnyDesk.exe", "C:\\Program Files\\RustDesk\\rustdesk.exe",
                    "/opt/splashtop/SplashtopStreamer", "logmein.exe.EXE" },
                {}, 1 },
            CheckCase { "MstscDoesNotFailTheCheck", { "mstsc", "rdp-client" }, {}, plain_ifconfig, false, {},
                {}, {}, 1 },
            CheckCase { "MstscFailsItWhenTheExamListsIt", { "mstsc" }, { "MSTSC" }, plain_ifconfig, false, {},
                {}, { "mstsc" }, 1 },
            CheckCase { "DuplicatesCollapseExceptBlockedApps",
                { "TeamViewer", "TeamViewer", "vmtoolsd", "vmtoolsd", "slack", "slack" }, { "slack" },
                plain_ifconfig, true, { "vmtoolsd" }, { "TeamViewer" }, { "slack", "slack" }, 0 },
            CheckCase { "OnlyBlockedApps", { "Discord", "bash" }, { "discord" }, plain_ifconfig, false, {},
                {}, { "Discord" }, 1 }),
        [](auto const& test) { return std::string(test.param.label); });

    TEST(EnvironmentCheckResult, SerialisesItsKeysInOrder)
    {
        EnvironmentCheckResult const result { true, { "vmtoolsd" }, true, { "TeamViewer" },
            { "slack", "slack" }, false };
        EXPECT_EQ(environment_check_json(result).dump(),
            R"({"vmDetected":true,"vmProcesses":["vmtoolsd"],"remoteDesktopDetected":true,)"
            R"("remoteDesktopProcesses":["TeamViewer"],"blockedAppsFound":["slack","slack"],"passed":false})");
        EnvironmentCheckResult const empty { false, {}, false, {}, {}, true };
        EXPECT_EQ(environment_check_json(empty).dump(),
            R"({"vmDetected":false,"vmProcesses":[],"remoteDesktopDetected":false,)"
            R"("remoteDesktopProcesses":[],"blockedAppsFound":[],"passed":true})");
    }

    TEST(VmAndRemoteDesktopDetector, RemoteDesktopKeyTrimsPathAndEveryExeSuffix)
    {
        std::vector<std::pair<std::string, std::string>> const cases = {
            { "TeamViewer", "teamviewer" },
            { "AnyDesk.exe", "anydesk" },
            { "anydesk.EXE.exe", "anydesk" },
            { "C:\\Tools\\RustDesk.exe", "rustdesk" },
            { "/usr/bin/rustdesk", "rustdesk" },
            { "a/b\\c/SplashTop", "splashtop" },
            { "dir/", "" },
            { ".exe", "" },
            { "exe", "exe" },
        };
        for (auto const& [name, key] : cases)
            EXPECT_EQ(remote_desktop_key(name), key) << name;
    }

} // namespace
} // namespace lumedrix
