#include "lockdown/ifconfig_runner.h"
#include "process_fixtures.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>

namespace lumedrix {
namespace {

    using testing::ScopedPath;
    using testing::TempDir;

    std::optional<pid_t> read_pid(std::filesystem::path const& file)
    {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 1)
            return pid;
        return std::nullopt;
    }

    // Reaped, not merely killed: a zombie still answers kill(pid, 0).
    bool gone(pid_t pid)
    {
        return ::kill(pid, 0) != 0 && errno == ESRCH;
    }

    // An ifconfig that does not finish, or writes without end, is killed with everything it started,
    // reaped, and counts as no output; one that finishes in time is read whole.
    TEST(IfconfigLimits, ARunawayIfconfigIsKilledReapedAndCountsAsNoOutput)
    {
        struct Case {
            char const* label;
            char const* body; // after "#!/bin/sh\n"; $DIR is the test's directory
            std::optional<std::string> output;
        };
        Case const cases[] = {
            { "FinishesInTime", "echo \"$$\" > \"$DIR/pid\"\necho 'ether 08:00:27:4e:66:a1'\n",
                "ether 08:00:27:4e:66:a1\n" },
            { "HangsAfterPartialOutput", "echo \"$$\" > \"$DIR/pid\"\necho 'eth0: flags'\nexec /bin/sleep 1000\n",
                std::nullopt },
            { "ClosesItsOutputThenHangs", "echo \"$$\" > \"$DIR/pid\"\nexec >&-\nexec /bin/sleep 1000\n",
                std::nullopt },
            { "LeavesAChildHoldingItsOutput",
                "/bin/sleep 1000 &\necho \"$!\" > \"$DIR/grandchild\"\necho \"$$\" > \"$DIR/pid\"\necho ether\n",
                std::nullopt },
            { "WritesWithoutEnd", "echo \"$$\" > \"$DIR/pid\"\nexec /bin/cat /dev/zero\n", std::nullopt },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.label);
            TempDir bin;
            bin.write_executable("ifconfig",
                "#!/bin/sh\nDIR='" + bin.path().string() + "'\n" + std::string(c.body));
            ScopedPath const path(bin.path().string());
            auto const output = make_ifconfig_runner(std::chrono::milliseconds(300))->run();
            EXPECT_EQ(output, c.output);
            auto const pid = read_pid(bin.path() / "pid");
            ASSERT_TRUE(pid) << "the script did not run";
            EXPECT_TRUE(gone(*pid)) << "ifconfig " << *pid << " was left running or unreaped";
            if (auto const grandchild = read_pid(bin.path() / "grandchild")) {
                // Not our child, so the system reaps it; it must at least be dead.
                EXPECT_TRUE(testing::eventually([&] { return gone(*grandchild); }))
                    << "what ifconfig started outlived it: " << *grandchild;
            }
        }
    }

} // namespace
} // namespace lumedrix
