#include "commands/lockdown_commands.h"
#include "lockdown/process_monitor.h"
#include "process_fixtures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

namespace lumedrix {
namespace {

    using ::testing::Contains;
    using testing::NamedProcess;
    using ::testing::Not;
    using testing::Parentage;
    using testing::TempDir;

    std::size_t count_of(std::vector<std::string> const& names, std::string const& name)
    {
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }

    std::optional<std::string> name_in_snapshot(Pid pid)
    {
        auto const snapshot = system_process_source()->snapshot();
        for (auto const& process : snapshot.value()) {
            if (process.pid == pid)
                return process.name;
        }
        return std::nullopt;
    }

    // Names this test process for the length of a test: other test processes run in parallel
    // under the binary's own name, and a list naming that would reach them.
    class ScopedProcessName {
    public:
        explicit ScopedProcessName(std::string const& name)
        {
            ::prctl(PR_GET_NAME, m_old.data());
            ::prctl(PR_SET_NAME, name.c_str());
        }
        ~ScopedProcessName() { ::prctl(PR_SET_NAME, m_old.data()); }
        ScopedProcessName(ScopedProcessName const&) = delete;
        ScopedProcessName& operator=(ScopedProcessName const&) = delete;

    private:
        std::array<char, 17> m_old {};
    };

    // comm holds at most 15 bytes; longer names, non-ASCII ones and names cut inside a letter
    // come back whole from argv[0].
    TEST(ProcessSnapshot, ReportsRealProcessesWithTheirFullNames)
    {
        TempDir dir;
        std::vector<std::pair<std::string, std::string>> const cases = {
            { "FakeSnapshot", "FakeSnapshot" },
            { "FakeSnapshotApp", "FakeSnapshotApp" }, // exactly 15 bytes
            { "FakeSnapshotWithALongName", "FakeSnapshotWithALongName" },
            { "Snapshot-Ω", "Snapshot-Ω" },
            { "Snapshot-Ångström", "Snapshot-Ångström" }, // byte 15 falls inside "ö"
            { "Bad\xFFSnapshot", "Bad\xEF\xBF\xBDSnapshot" },
        };
        std::vector<std::unique_ptr<NamedProcess>> processes;
        for (auto const& [file, expected] : cases)
            processes.push_back(std::make_unique<NamedProcess>(dir, file));
        for (std::size_t i = 0; i < cases.size(); ++i)
            EXPECT_EQ(name_in_snapshot(processes[i]->pid()), cases[i].second) << cases[i].first;

        EXPECT_EQ(name_in_snapshot(static_cast<Pid>(::getpid())), "lumedrix_functional_tests");
        NamedProcess const child(dir, "FakeChild", Parentage::Child);

        // argv[0] that does not start with comm: the executable's name serves instead.
        NamedProcess const by_exe(dir, "FakeSnapshotByItsExeLink", Parentage::Child, "renamed-argv0");
        EXPECT_EQ(name_in_snapshot(by_exe.pid()), "FakeSnapshotByItsExeLink");
        // A process that renamed itself to 15 bytes keeps that name: neither argv[0] nor the
        // executable starts with it.
        {
            ScopedProcessName const renamed("ldx-fifteen-byt");
            EXPECT_EQ(name_in_snapshot(static_cast<Pid>(::getpid())), "ldx-fifteen-byt");
        }
        EXPECT_EQ(system_process_source()->parent_of(child.pid()), static_cast<Pid>(::getpid()));
        EXPECT_NE(system_process_source()->parent_of(processes[0]->pid()), static_cast<Pid>(::getpid()));
    }

    TEST(ProcessMonitor, ScanFindsRealProcessesByCaseInsensitiveSubstring)
    {
        testing::RemoteAccessNamesLock const lock;
        TempDir dir;
        NamedProcess const teamviewer(dir, "FakeTeamViewer");
        NamedProcess const long_name(dir, "FakeTeamViewerWithALongName");
        NamedProcess const accented(dir, "Ångström");

        auto const found = ProcessMonitor({ "faketeamVIEWER", "ÅNGSTRÖM" }).scan_once().value();
        EXPECT_EQ(count_of(found, "FakeTeamViewer"), 1u);
        EXPECT_EQ(count_of(found, "FakeTeamViewerWithALongName"), 1u);
        EXPECT_EQ(count_of(found, "Ångström"), 1u);
    }

    TEST(ProcessMonitor, KillEndsMatchingProcessesAndSparesTheClientAndItsChildren)
    {
        std::string const self = "ldx" + std::to_string(::getpid());
        ScopedProcessName const renamed(self);
        ASSERT_EQ(name_in_snapshot(static_cast<Pid>(::getpid())), self);
        TempDir dir;
        NamedProcess const target(dir, "FakeKillTargetWithALongName");
        NamedProcess const second(dir, "fakekilltarget");
        // A namesake of the client that is not in its process tree is fair game.
        NamedProcess const namesake(dir, self + "-namesake");
        // Our own child with a matching name: a helper of the client, never touched.
        NamedProcess const helper(dir, self + "-helper", Parentage::Child);

        auto const killed = ProcessMonitor({ "FAKEKILLTARGET", self }).kill_blocked().value();
        EXPECT_EQ(count_of(killed, "FakeKillTargetWithALongName"), 1u);
        EXPECT_EQ(count_of(killed, "fakekilltarget"), 1u);
        EXPECT_EQ(count_of(killed, self + "-namesake"), 1u);
        EXPECT_EQ(count_of(killed, self), 0u);
        EXPECT_EQ(count_of(killed, self + "-helper"), 0u);
        EXPECT_TRUE(target.ended());
        EXPECT_TRUE(second.ended());
        EXPECT_TRUE(namesake.ended());
        EXPECT_TRUE(helper.running());
    }

    TEST(ProcessSignaller, RefusesAPidWhoseNameIsNoLongerTheSnapshots)
    {
        TempDir dir;
        NamedProcess process(dir, "FakeRecycledPid", Parentage::Child);
        auto const signaller = system_process_signaller();
        EXPECT_FALSE(signaller->kill_if_unchanged({ process.pid(), "SomethingElse" }));
        EXPECT_FALSE(signaller->kill_if_unchanged({ 1, "init" }));
        EXPECT_TRUE(process.running());
        Pid const pid = process.pid();
        EXPECT_TRUE(signaller->kill_if_unchanged({ pid, "FakeRecycledPid" }));
        EXPECT_EQ(process.reap(), SIGKILL);
        EXPECT_FALSE(signaller->kill_if_unchanged({ pid, "FakeRecycledPid" }));
    }

} // namespace
} // namespace lumedrix
