#include "commands/lockdown_commands.h"
#include "lockdown/app_state.h"
#include "lockdown_fakes.h"

#include <gtest/gtest.h>

namespace lumedrix {
namespace {

    using testing::FakeIfconfig;
    using testing::FakeProcessSource;
    using testing::FakeSignaller;
    using testing::FakeWindowHost;
    using testing::FakeWindowProtection;

    // The commands that read the process list answer an error when it cannot be read: a scan, a kill
    // or an environment check must never pass for a machine where nothing runs.
    TEST(LockdownCommands, AnUnreadableProcessListIsAnswered)
    {
        auto source = std::make_shared<FakeProcessSource>(std::vector<testing::FakeProcess> { { 10, 1, "zoom" } });
        source->fail_with("cannot open /proc: Permission denied");
        auto signaller = std::make_shared<FakeSignaller>();
        auto ifconfig = std::make_shared<FakeIfconfig>("ether 08:00:27:4e:66:a1\n");
        ProcessMonitor::Backends const processes { source, signaller, std::chrono::milliseconds(5) };
        std::vector<CommandSpec> table;
        add_lockdown_commands(table,
            { { std::make_shared<FakeWindowProtection>(), processes, {}, {} }, { processes, ifconfig } });

        std::string const cause = "Failed to list processes: cannot open /proc: Permission denied";
        struct Case {
            std::string_view command;
            std::string error;
        };
        Case const cases[] = {
            { "scan_blocked_apps", cause },
            { "kill_blocked_apps", cause },
            { "run_environment_check", "Environment check failed: " + cause },
        };
        AppState state;
        FakeWindowHost window;
        CommandContext context { state, window };
        CommandArgs args;
        args.set("blockedApps", std::vector<std::string> { "zoom" });
        for (auto const& c : cases) {
            auto const spec = std::ranges::find(table, c.command, &CommandSpec::name);
            ASSERT_NE(spec, table.end()) << c.command;
            auto const answer = std::get<CommandHandler>(spec->run)(args, context);
            ASSERT_FALSE(answer.has_value()) << c.command << " answered " << answer->dump();
            EXPECT_EQ(answer.error(), c.error) << c.command;
        }
        EXPECT_TRUE(signaller->attempts().empty()) << "a kill without a process list signalled something";
    }

} // namespace
} // namespace lumedrix
