#include "lockdown/app_state.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "platform/displays.h"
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

// A second table's wording, unlike the command table's in every text.
TableWording shell_like_wording()
{
    return {
        [](std::string_view name) { return "Request " + std::string(name) + " refused"; },
        [](std::string_view name, ArgProblem const& problem) {
            return std::string(name) + " wants `" + std::string(problem.arg.key) + "`";
        },
        [](std::string_view name, std::string_view cause) {
            return "Request " + std::string(name) + " failed: " + std::string(cause);
        },
    };
}

CommandTable fake_table(int& runs)
{
    auto echo = [&runs](CommandArgs const& args, CommandContext&) -> CommandResult {
        ++runs;
        Json out = Json::array();
        for (auto const& name : args.string_array("blockedApps"))
            out.push_back(name);
        return out;
    };
    return { command_wording(), {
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
    } };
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
        dispatcher.dispatch(TableId::Commands, name, args, context, [&c](CommandResult r) {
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
    Dispatcher dispatcher { fake_table(runs), {}, executor };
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
    dispatcher.dispatch(TableId::Commands, "get_lockdown_state", Json::object(), context, [&](CommandResult) { ++sync_answers; });
    EXPECT_EQ(sync_answers, 1);
    EXPECT_TRUE(executor.workers.empty());

    int async_answers = 0;
    dispatcher.dispatch(TableId::Commands, "disengage_lockdown", Json::object(), context, [&](CommandResult) { ++async_answers; });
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
        Dispatcher dispatcher(fake_table(runs), {}, executor);
        dispatcher.dispatch(TableId::Commands, "scan_blocked_apps", Json::parse(R"({"blockedApps": ["zoom"]})"), { state, window },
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

// Every argument type through one table: what arrives, and the exact text when it does not convert.
TEST(Dispatcher, EachArgumentTypeDecodesOrNamesTheProblem)
{
    QueueExecutor executor;
    AppState state;
    NullWindow window;
    auto describe = [](CommandArgs const& args, CommandContext&) -> CommandResult {
        auto const code = args.optional_integer("code");
        return Json::array({ args.string("url"), code ? Json(*code) : Json("none") });
    };
    Dispatcher dispatcher({ command_wording(),
                              { { "open", CommandKind::Synchronous,
                                  { { "url", ArgType::String }, { "code", ArgType::OptionalInteger } }, describe } } },
        {}, executor);
    struct Case {
        char const* args;
        std::string answer; // the result's JSON, or the error text
        bool ok;
    };
    std::string const url_prefix = "invalid args `url` for command `open`: ";
    std::string const code_prefix = "invalid args `code` for command `open`: ";
    Case const cases[] = {
        { R"({"url": "https://a"})", R"(["https://a","none"])", true },
        { R"({"url": "", "code": null})", R"(["","none"])", true },
        { R"({"url": "x", "code": -3})", R"(["x",-3])", true },
        { R"({"url": "x", "code": 9223372036854775807})", R"(["x",9223372036854775807])", true },
        { R"({"url": "x", "code": 9223372036854775808})", code_prefix + "integer out of range", false },
        { R"({"url": "x", "code": 1.5})", code_prefix + "invalid type: number, expected an integer", false },
        { R"({"url": "x", "code": "1"})", code_prefix + "invalid type: string, expected an integer", false },
        { R"({"url": "x", "code": true})", code_prefix + "invalid type: boolean, expected an integer", false },
        { R"({"code": 1})", url_prefix + "command open missing required key url", false },
        { R"({"url": null})", url_prefix + "invalid type: null, expected a string", false },
        { R"({"url": ["a"]})", url_prefix + "invalid type: array, expected a string", false },
        { R"("url")", url_prefix + "command open missing required key url", false },
    };
    for (auto const& c : cases) {
        std::optional<CommandResult> answer;
        dispatcher.dispatch(TableId::Commands, "open", Json::parse(c.args), { state, window },
            [&](CommandResult r) { answer = std::move(r); });
        ASSERT_TRUE(answer) << c.args;
        ASSERT_EQ(answer->has_value(), c.ok) << c.args;
        EXPECT_EQ(c.ok ? answer->value().dump() : answer->error(), c.answer) << c.args;
    }
}

// A command answered later holds its resolver past the dispatch call; whatever it does, the page gets
// exactly one answer.
TEST(Dispatcher, AnsweredLaterCommandsAnswerExactlyOnce)
{
    QueueExecutor executor;
    AppState state;
    NullWindow window;
    std::vector<Resolver> held;
    auto later = [](std::function<void(std::vector<Resolver>&, Resolver)> act, std::vector<Resolver>& store) {
        return LaterHandler([act, &store](CommandArgs const&, CommandContext&, Resolver resolve) {
            act(store, std::move(resolve));
        });
    };
    CommandTable shell { shell_like_wording(), {} };
    shell.specs.push_back({ "hold", CommandKind::AnsweredLater, {},
        later([](auto& store, Resolver r) { store.push_back(std::move(r)); }, held) });
    shell.specs.push_back({ "twice", CommandKind::AnsweredLater, {}, later([](auto&, Resolver r) {
        r(Json(1));
        r(Json(2));
    }, held) });
    shell.specs.push_back({ "throws", CommandKind::AnsweredLater, {},
        later([](auto&, Resolver) { throw std::runtime_error("keyring gone"); }, held) });
    shell.specs.push_back({ "answers_then_throws", CommandKind::AnsweredLater, {}, later([](auto&, Resolver r) {
        r(Json("done"));
        throw std::runtime_error("late");
    }, held) });
    shell.specs.push_back({ "drops", CommandKind::AnsweredLater, {}, later([](auto&, Resolver) {}, held) });
    Dispatcher dispatcher({}, std::move(shell), executor);

    auto call = [&](std::string_view name) {
        auto answers = std::make_shared<std::vector<CommandResult>>();
        dispatcher.dispatch(TableId::Shell, name, Json::object(), { state, window },
            [answers](CommandResult r) { answers->push_back(std::move(r)); });
        executor.drain();
        return answers;
    };

    auto held_answers = call("hold");
    EXPECT_TRUE(held_answers->empty()) << "answered before its work was done";
    ASSERT_EQ(held.size(), 1u);
    held.front()(Json("token"));
    held.front()(Json("again"));
    ASSERT_EQ(held_answers->size(), 1u);
    EXPECT_EQ(held_answers->front().value(), Json("token"));
    held.clear();

    struct Case {
        std::string_view name;
        CommandResult answer;
    };
    Case const cases[] = {
        { "twice", Json(1) },
        { "throws", std::unexpected("Request throws failed: keyring gone") },
        { "answers_then_throws", Json("done") },
        { "drops", std::unexpected("Request drops failed: no answer") },
    };
    for (auto const& c : cases) {
        auto answers = call(c.name);
        ASSERT_EQ(answers->size(), 1u) << c.name;
        EXPECT_EQ(answers->front(), c.answer) << c.name;
    }
    EXPECT_TRUE(executor.workers.empty()) << "answered-later commands start on the calling thread";
}

// Each table answers for its own names only, each in its own words.
TEST(Dispatcher, TablesAreSeparateAndKeepTheirWording)
{
    QueueExecutor executor;
    AppState state;
    NullWindow window;
    auto const one = [](CommandArgs const&, CommandContext&) -> CommandResult { return Json(1); };
    CommandTable commands { command_wording(), { { "count", CommandKind::Synchronous, {}, one } } };
    CommandTable shell { shell_like_wording(),
        { { "open", CommandKind::Synchronous, { { "url", ArgType::String } }, one } } };
    Dispatcher dispatcher(std::move(commands), std::move(shell), executor);
    struct Case {
        TableId table;
        std::string_view name;
        char const* args;
        CommandResult answer;
    };
    Case const cases[] = {
        { TableId::Commands, "count", "{}", Json(1) },
        { TableId::Commands, "open", R"({"url": "x"})", std::unexpected("Command open not found") },
        { TableId::Shell, "count", "{}", std::unexpected("Request count refused") },
        { TableId::Shell, "open", R"({"url": "x"})", Json(1) },
        { TableId::Shell, "open", R"({"url": 5})", std::unexpected("open wants `url`") },
        { TableId::Shell, "open", "{}", std::unexpected("open wants `url`") },
    };
    for (auto const& c : cases) {
        std::optional<CommandResult> answer;
        dispatcher.dispatch(c.table, c.name, Json::parse(c.args), { state, window },
            [&](CommandResult r) { answer = std::move(r); });
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(*answer, c.answer) << c.name << " " << c.args;
    }
}

TEST(Dispatcher, AMalformedTableIsRefusedBeforeAnythingRuns)
{
    QueueExecutor executor;
    auto const one = [](CommandArgs const&, CommandContext&) -> CommandResult { return Json(1); };
    auto const later = LaterHandler([](CommandArgs const&, CommandContext&, Resolver) {});
    std::vector<std::vector<CommandSpec>> const tables = {
        { { "a", CommandKind::Synchronous, {}, one }, { "a", CommandKind::Asynchronous, {}, one } },
        { { "a", CommandKind::AnsweredLater, {}, one } },
        { { "a", CommandKind::Synchronous, {}, later } },
        { { "a", CommandKind::Asynchronous, {}, CommandHandler() } },
    };
    for (auto const& specs : tables) {
        EXPECT_THROW(Dispatcher(CommandTable { command_wording(), specs }, {}, executor), std::invalid_argument);
        EXPECT_THROW(Dispatcher({}, CommandTable { shell_like_wording(), specs }, executor), std::invalid_argument);
    }
}

// The bridge's contract on the native side: exactly these ten commands, in table order, each with its
// kind and its arguments. The UI checks the same names against the list the build writes out.
TEST(CommandTable, ContractIsExact)
{
    // A display backend that waits for the GUI thread's run loop (ScreenCaptureKit on macOS) captures on
    // the worker pool. The backend connects on its first call, so asking costs nothing.
    CommandKind const capture = create_system_display_backend()->needs_free_gui_thread() ? CommandKind::Asynchronous
                                                                                           : CommandKind::Synchronous;
    struct Row {
        std::string_view name;
        CommandKind kind;
        bool takes_blocked_apps;
    };
    auto const sync = CommandKind::Synchronous;
    auto const async = CommandKind::Asynchronous;
    Row const expected[] = {
        { "get_lockdown_state", sync, false },
        { "engage_lockdown", async, true },
        { "disengage_lockdown", async, false },
        { "scan_blocked_apps", async, true },
        { "kill_blocked_apps", async, true },
        { "run_environment_check", async, true },
        { "monitor_count", capture, false },
        { "capture_screen", capture, false },
        { "capture_all_screens", capture, false },
        { "request_screen_permission", capture, false },
    };
    auto const table = build_command_table();
    ASSERT_EQ(table.specs.size(), std::size(expected));
    for (std::size_t i = 0; i < table.specs.size(); ++i) {
        auto const& spec = table.specs[i];
        auto const& row = expected[i];
        EXPECT_EQ(spec.name, row.name) << "row " << i;
        EXPECT_EQ(spec.kind, row.kind) << row.name;
        ASSERT_EQ(spec.args.size(), row.takes_blocked_apps ? 1u : 0u) << row.name;
        if (row.takes_blocked_apps) {
            EXPECT_EQ(spec.args[0].key, "blockedApps") << row.name;
            EXPECT_EQ(spec.args[0].type, ArgType::StringArray) << row.name;
        }
    }
    // The command table speaks the command wording, not the shell's.
    EXPECT_EQ(table.wording.not_found("x"), "Command x not found");
}

TEST(CommandTable, FreshStateReportsLockdownOff)
{
    QueueExecutor executor;
    AppState state;
    NullWindow window;
    Dispatcher dispatcher(build_command_table(), {}, executor);
    std::optional<CommandResult> answer;
    dispatcher.dispatch(TableId::Commands, "get_lockdown_state", Json::object(), { state, window },
        [&](CommandResult r) { answer = std::move(r); });
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(answer->value().dump(),
        R"({"process_monitor_active":false,"screenshot_blocked":false,"keyboard_intercepted":false,"webcam_active":false})");
}

} // namespace
