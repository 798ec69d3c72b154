#include "app/app_state.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "platform/window_host.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <stdexcept>

using namespace lumedrix;
using namespace std::string_view_literals;

namespace {

class QueueExecutor final : public Executor {
public:
    void run_async(std::function<void()> work) override { workers.push_back(std::move(work)); }
    void post_to_gui(std::function<void()> work) override { gui.push_back(std::move(work)); }

    void drain()
    {
        while (!workers.empty() || !gui.empty()) {
            auto& queue = workers.empty() ? gui : workers;
            auto work = std::move(queue.front());
            queue.pop_front();
            work();
        }
    }

    std::deque<std::function<void()>> workers;
    std::deque<std::function<void()>> gui;
};

class NullWindow final : public WindowHost {
public:
    std::expected<void, std::string> request_maximize() override { return {}; }
    std::expected<void, std::string> request_unmaximize() override { return {}; }
    NativeWindowHandle native_handle() const override { return 0; }
};

std::vector<CommandSpec> fake_table(int& runs)
{
    auto echo = [&runs](CommandArgs const& args, CommandContext&) -> CommandResult {
        ++runs;
        Json out = Json::array();
        for (auto const& name : args.string_array("blockedApps"))
            out.push_back(name);
        return out;
    };
    return {
        { "scan_blocked_apps", CommandKind::Asynchronous, { { "blockedApps", ArgType::StringArray } }, echo },
        { "kill_blocked_apps", CommandKind::Asynchronous, { { "blockedApps", ArgType::StringArray } }, echo },
        { "get_lockdown_state", CommandKind::Synchronous, {},
            [&runs](CommandArgs const&, CommandContext&) -> CommandResult {
                ++runs;
                Json j = Json::object();
                j["zeta"] = 1;
                j["alpha"] = nullptr;
                j["mid"] = true;
                return j;
            } },
        { "disengage_lockdown", CommandKind::Asynchronous, {},
            [&runs](CommandArgs const&, CommandContext&) -> CommandResult {
                ++runs;
                return Json(nullptr);
            } },
        { "monitor_count", CommandKind::Synchronous, {},
            [](CommandArgs const&, CommandContext&) -> CommandResult { throw std::runtime_error("boom"); } },
    };
}

struct Call {
    std::optional<CommandResult> answer;
    int answers = 0;
};

class DispatcherTest : public ::testing::Test {
protected:
    Call call(std::string_view name, Json args)
    {
        Call c;
        dispatcher.dispatch(name, args, context, [&c](CommandResult r) {
            c.answer = std::move(r);
            ++c.answers;
        });
        executor.drain();
        return c;
    }

    int runs = 0;
    QueueExecutor executor;
    AppState state;
    NullWindow window;
    CommandContext context { state, window };
    Dispatcher dispatcher { fake_table(runs), executor };
};

TEST_F(DispatcherTest, UnknownNamesGetTheNotFoundText)
{
    // An embedded NUL must not cut a name down to a registered one.
    for (std::string_view name : { "Scan_blocked_apps"sv, "scan_blocked_apps "sv, " scan_blocked_apps"sv,
             "SCAN_BLOCKED_APPS"sv, "scan_blocked_app"sv, ""sv, "get_lockdown_state\0x"sv }) {
        auto c = call(name, Json::object());
        ASSERT_EQ(c.answers, 1) << name;
        ASSERT_FALSE(c.answer->has_value()) << name;
        EXPECT_EQ(c.answer->error(), "Command " + std::string(name) + " not found");
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, ArgumentErrorsHaveTheExactTextsAndRunNothing)
{
    struct Case {
        Json args;
        std::string error;
    };
    std::string const prefix = "invalid args `blockedApps` for command `scan_blocked_apps`: ";
    std::vector<Case> const cases = {
        { Json::object(), prefix + "command scan_blocked_apps missing required key blockedApps" },
        { Json(nullptr), prefix + "command scan_blocked_apps missing required key blockedApps" },
        { Json::parse(R"({"blockedapps": []})"), prefix + "command scan_blocked_apps missing required key blockedApps" },
        { Json::parse(R"({"blockedApps": "zoom"})"), prefix + "invalid type: string, expected an array of strings" },
        { Json::parse(R"({"blockedApps": null})"), prefix + "invalid type: null, expected an array of strings" },
        { Json::parse(R"({"blockedApps": {"0": "zoom"}})"), prefix + "invalid type: object, expected an array of strings" },
        { Json::parse(R"({"blockedApps": ["zoom", 7]})"), prefix + "invalid type: number at index 1, expected a string" },
    };
    for (auto const& c : cases) {
        auto got = call("scan_blocked_apps", c.args);
        ASSERT_EQ(got.answers, 1) << c.args.dump();
        ASSERT_FALSE(got.answer->has_value()) << c.args.dump();
        EXPECT_EQ(got.answer->error(), c.error) << c.args.dump();
    }
    EXPECT_EQ(runs, 0);
}

TEST_F(DispatcherTest, ExtraKeysAreIgnoredAndArgumentsArrive)
{
    auto c = call("kill_blocked_apps", Json::parse(R"({"blockedApps": ["a", "İb"], "other": 5, "BlockedApps": 1})"));
    ASSERT_TRUE(c.answer->has_value());
    EXPECT_EQ(c.answer->value().dump(), R"(["a","İb"])");

    auto empty = call("scan_blocked_apps", Json::parse(R"({"blockedApps": []})"));
    ASSERT_TRUE(empty.answer->has_value());
    EXPECT_EQ(empty.answer->value().dump(), "[]");

    auto extra = call("get_lockdown_state", Json::parse(R"({"blockedApps": ["x"]})"));
    EXPECT_TRUE(extra.answer->has_value());
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerBeforeDispatchReturnsAsynchronousOnTheGuiQueue)
{
    int sync_answers = 0;
    dispatcher.dispatch("get_lockdown_state", Json::object(), context, [&](CommandResult) { ++sync_answers; });
    EXPECT_EQ(sync_answers, 1);
    EXPECT_TRUE(executor.workers.empty());

    int async_answers = 0;
    dispatcher.dispatch("disengage_lockdown", Json::object(), context, [&](CommandResult) { ++async_answers; });
    EXPECT_EQ(async_answers, 0);
    ASSERT_EQ(executor.workers.size(), 1u);
    executor.workers.front()();
    executor.workers.pop_front();
    EXPECT_EQ(async_answers, 0) << "the answer must be queued to the GUI thread, not given on the worker";
    ASSERT_EQ(executor.gui.size(), 1u);
    executor.drain();
    EXPECT_EQ(async_answers, 1);
}

// The shell destroys the dispatcher before the executor, which waits for the tasks still running:
// a task must not need the dispatcher or its table to finish and answer.
TEST(Dispatcher, AnAsynchronousCallOutlivesTheDispatcher)
{
    QueueExecutor executor;
    AppState state;
    NullWindow window;
    int runs = 0;
    std::optional<CommandResult> answer;
    {
        Dispatcher dispatcher(fake_table(runs), executor);
        dispatcher.dispatch("scan_blocked_apps", Json::parse(R"({"blockedApps": ["zoom"]})"), { state, window },
            [&](CommandResult r) { answer = std::move(r); });
    }
    ASSERT_EQ(executor.workers.size(), 1u);
    executor.drain();
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(answer->value().dump(), R"(["zoom"])");
}

TEST_F(DispatcherTest, ResultsKeepKeyOrderAndNullIsNull)
{
    auto state_answer = call("get_lockdown_state", Json::object());
    EXPECT_EQ(state_answer.answer->value().dump(), R"({"zeta":1,"alpha":null,"mid":true})");
    auto nothing = call("disengage_lockdown", Json::object());
    EXPECT_EQ(nothing.answer->value().dump(), "null");
}

TEST_F(DispatcherTest, AThrowingHandlerIsAnsweredWithAnError)
{
    auto c = call("monitor_count", Json::object());
    ASSERT_EQ(c.answers, 1);
    EXPECT_EQ(c.answer->error(), "Command monitor_count failed: boom");
}

// The real table: exactly these ten names, each once, with its kind.
TEST(CommandTable, NamesAndKindsAreExact)
{
    std::map<std::string_view, CommandKind> const expected = {
        { "get_lockdown_state", CommandKind::Synchronous },
        { "engage_lockdown", CommandKind::Asynchronous },
        { "disengage_lockdown", CommandKind::Asynchronous },
        { "scan_blocked_apps", CommandKind::Asynchronous },
        { "kill_blocked_apps", CommandKind::Asynchronous },
        { "run_environment_check", CommandKind::Asynchronous },
        { "monitor_count", CommandKind::Synchronous },
        { "capture_screen", CommandKind::Synchronous },
        { "capture_all_screens", CommandKind::Synchronous },
        { "request_screen_permission", CommandKind::Synchronous },
    };
    auto const table = build_command_table();
    EXPECT_EQ(table.size(), expected.size());
    std::map<std::string_view, int> seen;
    for (auto const& spec : table) {
        auto it = expected.find(spec.name);
        ASSERT_NE(it, expected.end()) << "unexpected command " << spec.name;
        EXPECT_EQ(spec.kind, it->second) << spec.name;
        EXPECT_EQ(++seen[spec.name], 1) << "registered twice: " << spec.name;
        for (auto const& arg : spec.args)
            EXPECT_EQ(arg.key, "blockedApps") << spec.name;
    }
}

TEST(CommandTable, FreshStateReportsLockdownOff)
{
    QueueExecutor executor;
    AppState state;
    NullWindow window;
    Dispatcher dispatcher(build_command_table(), executor);
    std::optional<CommandResult> answer;
    dispatcher.dispatch("get_lockdown_state", Json::object(), { state, window },
        [&](CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(answer->value().dump(),
        R"({"process_monitor_active":false,"screenshot_blocked":false,"keyboard_intercepted":false,"webcam_active":false})");
}

} // namespace
