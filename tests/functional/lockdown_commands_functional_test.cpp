#include "lockdown/app_state.h"
#include "commands/lockdown_commands.h"
#include "lockdown/environment_check.h"
#include "lockdown/process_monitor.h"
#include "process_fixtures.h"
#include "platform/window_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lumedrix {
namespace {

    using ::testing::Contains;
    using testing::NamedProcess;
    using testing::ScopedPath;
    using testing::TempDir;

    std::size_t occurrences(Json const& array, std::string const& name)
    {
        return static_cast<std::size_t>(std::count(array.begin(), array.end(), Json(name)));
    }

    class RecordingWindow final : public WindowHost {
    public:
        int maximized = 0;
        int restored = 0;
        std::expected<void, std::string> request_maximize() override
        {
            ++maximized;
            return {};
        }
        std::expected<void, std::string> request_unmaximize() override
        {
            ++restored;
            return {};
        }
        NativeWindowHandle native_handle() const override { return 0x400001; }
    };

    // The lockdown commands as the dispatcher sees them, over the real backends, except that they see
    // only the processes the test allowed.
    class LockdownCommands : public ::testing::Test {
    protected:
        LockdownCommands()
        {
            auto backends = system_lockdown_command_backends();
            backends.lockdown.monitor.processes = own;
            backends.environment.monitor.processes = own;
            add_lockdown_commands(m_table, backends);
        }

        CommandResult run(std::string_view name, std::optional<std::vector<std::string>> blocked_apps = {})
        {
            for (auto const& spec : m_table) {
                if (spec.name != name)
                    continue;
                CommandArgs args;
                if (blocked_apps)
                    args.set("blockedApps", *blocked_apps);
                CommandContext context { state, window };
                return std::get<CommandHandler>(spec.run)(args, context);
            }
            ADD_FAILURE() << "no command " << name;
            return std::unexpected(std::string("missing"));
        }

        std::shared_ptr<testing::OwnProcessesOnly> own = std::make_shared<testing::OwnProcessesOnly>();
        AppState state;
        RecordingWindow window;

    private:
        std::vector<CommandSpec> m_table;
    };

    // Linux has no content protection: the record must say the screenshot is not blocked.
    TEST_F(LockdownCommands, EngageMonitorsAndLogsThenDisengageRestores)
    {
        TempDir dir;
        NamedProcess const blocked(dir, "FakeEngageTeamViewer");
        own->allow(blocked);
        std::string const off = R"({"process_monitor_active":false,"screenshot_blocked":false,)"
                                R"("keyboard_intercepted":false,"webcam_active":false})";
        std::string const on = R"({"process_monitor_active":true,"screenshot_blocked":false,)"
                               R"("keyboard_intercepted":true,"webcam_active":false})";
        EXPECT_EQ(run("get_lockdown_state")->dump(), off);

        ::testing::internal::CaptureStdout();
        auto engaged = run("engage_lockdown", std::vector<std::string> { "fakeengageteamviewer" });
        ASSERT_TRUE(engaged) << engaged.error();
        EXPECT_EQ(engaged->dump(), on);
        EXPECT_EQ(run("get_lockdown_state")->dump(), on);
        EXPECT_EQ(window.maximized, 1);
        // The thread scans at once; give it one 2-second cycle at most, and then some.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        auto disengaged = run("disengage_lockdown");
        std::string const output = ::testing::internal::GetCapturedStdout();

        ASSERT_TRUE(disengaged) << disengaged.error();
        EXPECT_EQ(disengaged->dump(), "null");
        EXPECT_EQ(window.restored, 1);
        EXPECT_EQ(run("get_lockdown_state")->dump(), off);
        EXPECT_THAT(output, ::testing::StartsWith("Blocked apps detected: [\"FakeEngageTeamViewer\"]\n"));
        ASSERT_TRUE(state.process_monitor);
        EXPECT_FALSE(state.process_monitor->is_running());
    }

    TEST_F(LockdownCommands, ScanAndKillBlockedApps)
    {
        testing::RemoteAccessNamesLock const lock;
        TempDir dir;
        NamedProcess const listed(dir, "FakeZoomMeeting");
        NamedProcess const remote(dir, "fake-rdp-session"); // matches only the extra remote-access names
        NamedProcess const bystander(dir, "FakeBystander");
        for (auto const* process : { &listed, &remote, &bystander })
            own->allow(*process);
        // Stands for a real remote-desktop session of whoever runs the tests: not started for this
        // command, so it must survive the remote-access pass.
        NamedProcess const outsider(dir, "fake-rdp-outsider");

        auto const scanned = run("scan_blocked_apps", std::vector<std::string> { "FAKEZOOM" });
        ASSERT_TRUE(scanned);
        EXPECT_EQ(occurrences(*scanned, "FakeZoomMeeting"), 1u);
        EXPECT_THAT(*scanned, ::testing::Not(Contains(Json("fake-rdp-session"))));
        EXPECT_EQ(run("scan_blocked_apps", std::vector<std::string> {})->dump(), "[]");

        auto const killed = run("kill_blocked_apps", std::vector<std::string> { "FakeZoom" });
        ASSERT_TRUE(killed);
        ASSERT_TRUE(killed->is_array());
        // The exam's list first, then the remote-access pass.
        auto const& names = killed->get_ref<Json::array_t const&>();
        auto const zoom = std::find(names.begin(), names.end(), Json("FakeZoomMeeting"));
        auto const rdp = std::find(names.begin(), names.end(), Json("fake-rdp-session"));
        ASSERT_NE(zoom, names.end());
        ASSERT_NE(rdp, names.end());
        EXPECT_LT(zoom, rdp);
        EXPECT_TRUE(listed.ended());
        EXPECT_TRUE(remote.ended());
        EXPECT_TRUE(bystander.running());
        EXPECT_TRUE(outsider.running());
    }

    std::string ifconfig_script(std::string const& address)
    {
        return "#!/bin/sh\n"
               "echo 'eth0: flags=4163<UP,BROADCAST,RUNNING,MULTICAST>  mtu 1500'\n"
               "echo '        ether "
            + address
            + "  txqueuelen 1000  (Ethernet)'\n"
              "echo 'ifconfig: warning on stderr' >&2\n"
              "exit 3\n";
    }

    TEST(VmDetectorIfconfig, FindsAVirtualAdapterThroughTheIfconfigOnPath)
    {
        struct Case {
            char const* label;
            std::optional<std::string> address; // nothing: no ifconfig on PATH
            bool expected;
        };
        std::vector<Case> const cases = {
            { "VirtualBoxColons", "08:00:27:4e:66:a1", true },
            { "VirtualBoxHyphensCapitals", "08-00-27-4E-66-A1", true },
            { "VMware", "00:50:56:c0:00:08", true },
            { "Physical", "52:54:00:12:34:56", false },
            { "NoIfconfig", std::nullopt, false },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.label);
            TempDir bin;
            if (c.address)
                bin.write_executable("ifconfig", ifconfig_script(*c.address));
            ScopedPath const path(bin.path().string());
            VmAndRemoteDesktopDetector const detector(system_process_source(), system_ifconfig_runner());
            EXPECT_EQ(detector.check_vm_mac_addresses(), c.expected);
        }
    }

    TEST(VmDetectorIfconfig, NonExecutableIfconfigCountsAsMissing)
    {
        TempDir bin;
        auto const file = bin.write_executable("ifconfig", ifconfig_script("08:00:27:4e:66:a1"));
        std::filesystem::permissions(
            file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        ScopedPath const path(bin.path().string());
        EXPECT_FALSE(VmAndRemoteDesktopDetector(system_process_source(), system_ifconfig_runner()).check_vm_mac_addresses());
    }

    TEST_F(LockdownCommands, EnvironmentCheckOverRealProcessesAndIfconfig)
    {
        TempDir dir;
        NamedProcess const guest_tools(dir, "vmtoolsd");
        NamedProcess const remote(dir, "RustDesk");
        NamedProcess const blocked(dir, "FakeDiscord");
        NamedProcess const blocked_again(dir, "FakeDiscord");
        for (auto const* process : { &guest_tools, &remote, &blocked, &blocked_again })
            own->allow(*process);
        TempDir bin;
        bin.write_executable("ifconfig", ifconfig_script("08:00:27:4e:66:a1"));
        ScopedPath const path(bin.path().string());

        auto const result = run("run_environment_check", std::vector<std::string> { "fakediscord" });
        ASSERT_TRUE(result);
        std::vector<std::string> keys;
        for (auto const& [key, value] : result->items())
            keys.push_back(key);
        EXPECT_THAT(keys,
            ::testing::ElementsAre("vmDetected", "vmProcesses", "remoteDesktopDetected",
                "remoteDesktopProcesses", "blockedAppsFound", "passed"));
        EXPECT_EQ((*result)["vmDetected"], true);
        EXPECT_EQ(occurrences((*result)["vmProcesses"], "vmtoolsd"), 1u);
        EXPECT_EQ((*result)["remoteDesktopDetected"], true);
        EXPECT_EQ(occurrences((*result)["remoteDesktopProcesses"], "RustDesk"), 1u);
        EXPECT_EQ(occurrences((*result)["blockedAppsFound"], "FakeDiscord"), 2u);
        EXPECT_EQ((*result)["passed"], false);
    }

} // namespace
} // namespace lumedrix
