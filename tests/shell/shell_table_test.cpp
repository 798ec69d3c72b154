#include "lockdown/app_state.h"
#include "app/build_config.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "platform/window_host.h"
#include "shell/request_guard.h"
#include "shell/shell_facilities.h"
#include "shell/test_hooks.h"

#include <gtest/gtest.h>

#include <optional>

using namespace lumedrix;

namespace {

class InlineExecutor final : public Executor {
public:
    void run_async(std::function<void()> work) override { work(); }
    void post_to_gui(std::function<void()> work) override { work(); }
};

class NullWindow final : public WindowHost {
public:
    std::expected<void, std::string> request_maximize() override { return {}; }
    std::expected<void, std::string> request_unmaximize() override { return {}; }
    NativeWindowHandle native_handle() const override { return 0; }
};

// The shell table as the bridge builds it, answering synchronously for the test.
class ShellTable : public ::testing::Test {
protected:
    ShellTable()
    {
        auto shell = facilities.table();
        hooks.add_to(shell);
        dispatcher.emplace(build_command_table(), std::move(shell), executor);
    }

    CommandResult call(TableId table, std::string_view name, char const* args)
    {
        std::optional<CommandResult> answer;
        dispatcher->dispatch(table, name, Json::parse(args), { state, window },
            [&](CommandResult r) { answer = std::move(r); });
        EXPECT_TRUE(answer) << name << " was not answered at once";
        return answer.value_or(std::unexpected(std::string("no answer")));
    }

    RequestGuard guard { QUrl(QStringLiteral("https://exams.example.edu/api")), nullptr };
    ShellFacilities facilities { nullptr, guard };
    TestHooks hooks { 4321 };
    InlineExecutor executor;
    AppState state;
    NullWindow window;
    std::optional<Dispatcher> dispatcher;
};

// The texts the page sees from the shell's allow-list. None of these calls reaches the desktop, the
// keyring or the event loop: each is refused before its handler would act.
TEST_F(ShellTable, RefusalsKeepTheirTexts)
{
    struct Case {
        char const* name;
        char const* args;
        char const* error;
    };
    Case const cases[] = {
        { "window.set_size", R"({"width": 10})", "Shell request window.set_size is not allowed" },
        { "get_lockdown_state", "{}", "Shell request get_lockdown_state is not allowed" },
        { "App.name", "{}", "Shell request App.name is not allowed" },
        { "opener.open_url", "{}", "opener.open_url needs a string `url`" },
        { "opener.open_url", R"({"url": 5})", "opener.open_url needs a string `url`" },
        { "opener.open_url", "null", "opener.open_url needs a string `url`" },
        { "opener.open_url", R"({"url": "file:///etc/passwd"})", "Only http and https links can be opened" },
        { "opener.open_url", R"x({"url": "javascript:alert(1)"})x", "Only http and https links can be opened" },
        { "opener.open_url", R"({"url": "https://"})", "Only http and https links can be opened" },
        { "credentials.set", "{}", "credentials.set needs a string `value`" },
        { "credentials.set", R"({"value": null})", "credentials.set needs a string `value`" },
        { "process.exit", R"({"code": "1"})", "process.exit needs an integer `code`" },
        { "process.exit", R"({"code": 4294967296})", "process.exit needs an integer `code`" },
        { "uploads.allow", "{}", "uploads.allow needs a string `url`" },
        { "uploads.allow", R"({"url": "http://storage.example.com/clip"})", "Only https upload addresses are allowed" },
        { "uploads.allow", R"({"url": "file:///home/student/.ssh/id_rsa"})", "Only https upload addresses are allowed" },
        { "uploads.allow", R"({"url": "not an address"})", "Only https upload addresses are allowed" },
        { "uploads.allow", R"({"url": "https://me:secret@storage.example.com/clip"})", "Upload addresses cannot carry a user name" },
    };
    for (auto const& c : cases) {
        auto const answer = call(TableId::Shell, c.name, c.args);
        ASSERT_FALSE(answer.has_value()) << c.name << " " << c.args;
        EXPECT_EQ(answer.error(), c.error) << c.name << " " << c.args;
    }
    // And the command table does not answer for the shell's names.
    EXPECT_EQ(call(TableId::Commands, "app.name", "{}"), CommandResult(std::unexpected("Command app.name not found")));
}

TEST_F(ShellTable, TestHooksExistOnlyInTestBuildsAndLeaveTheirOwnReadsOut)
{
    if (!build_config::test_hooks) {
        for (char const* name : { "test.dispatch_count", "test.asset_port" })
            EXPECT_EQ(call(TableId::Shell, name, "{}").error(), "Shell request " + std::string(name) + " is not allowed");
        return;
    }
    // As the bridge does: every call is counted before it is dispatched, the reads of the count too.
    auto counted = [&](char const* name) {
        hooks.count_call();
        return call(TableId::Shell, name, "{}");
    };
    EXPECT_EQ(counted("test.asset_port"), CommandResult(Json(4321)));
    EXPECT_EQ(counted("test.dispatch_count"), CommandResult(Json(1)));
    EXPECT_EQ(counted("test.dispatch_count"), CommandResult(Json(1)));
    hooks.count_call();
    hooks.count_call();
    EXPECT_EQ(counted("test.dispatch_count"), CommandResult(Json(3)));
}

} // namespace
