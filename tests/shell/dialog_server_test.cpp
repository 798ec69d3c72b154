#include "shell/dialog_server.h"

#include <QCoreApplication>
#include <QUrl>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

using namespace lumedrix;
using namespace std::chrono_literals;

namespace {

// The exam page's dialog as the frame's script sends it, and the student's answer in the app's page:
// through a real loopback request, with the event loop that the server hands its dialogs to.
class DialogServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "lumedrix_shell_tests";
            static char* argv[] = { name, nullptr };
            new QCoreApplication(argc, argv);
        }
    }

    struct Reply {
        int status = 0;
        std::string body;
        std::string allowed_origin;
    };

    // Sends one request from a thread of its own (the page's, held until the answer) and returns its reply.
    std::future<Reply> ask(QString const& address, std::string body, std::string origin = "https://quiz.example.org")
    {
        return std::async(std::launch::async, [address, body = std::move(body), origin] {
            QUrl const url(address);
            httplib::Client client("127.0.0.1", url.port());
            client.set_read_timeout(20, 0);
            httplib::Headers headers;
            if (!origin.empty())
                headers.emplace("Origin", origin);
            auto const result = client.Post(url.path().toStdString(), headers, body, "text/plain");
            if (!result)
                return Reply {};
            return Reply { result->status, result->body, result->get_header_value("Access-Control-Allow-Origin") };
        });
    }

    // Runs the event loop until `done` or the bound.
    template <typename Done>
    bool spin(Done done, std::chrono::milliseconds bound = 10s)
    {
        auto const until = std::chrono::steady_clock::now() + bound;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    // The next event the app's page would be handed.
    Json next_event()
    {
        std::optional<Json> event;
        page.next([&event](CommandResult value) { event = value.value_or(Json()); });
        spin([&] { return event && !event->is_null(); });
        return event.value_or(Json());
    }

    template <typename T>
    static bool ready(std::future<T>& f) { return f.wait_for(0ms) == std::future_status::ready; }

    ExamPage page { nullptr };
};

} // namespace

TEST_F(DialogServerTest, TheStudentsAnswerReachesThePageUnderItsOriginOnly)
{
    DialogServer server(&page, page);
    ASSERT_FALSE(server.address().isEmpty());
    struct Case {
        char const* name;
        char const* type;
        char const* answer;
        char const* text;
        Json expected;
    };
    for (auto const& c : {
             Case { "confirm OK", "confirm", "ok", "", Json { { "ok", true }, { "text", "" } } },
             Case { "confirm Cancel", "confirm", "cancel", "", Json { { "ok", false }, { "text", nullptr } } },
             Case { "prompt typed", "prompt", "ok", "Ada", Json { { "ok", true }, { "text", "Ada" } } },
             Case { "alert", "alert", "ok", "", Json { { "ok", true }, { "text", "" } } },
         }) {
        SCOPED_TRACE(c.name);
        auto reply = ask(server.address(), Json { { "type", c.type }, { "message", "Sure?" }, { "defaultText", "x" } }.dump());
        auto const event = next_event();
        EXPECT_EQ(event.value("type", ""), c.type);
        EXPECT_EQ(event.value("origin", ""), "https://quiz.example.org");
        EXPECT_EQ(event.value("message", ""), "Sure?");
        EXPECT_TRUE(event.value("waits", false));
        // The page waits for the student.
        spin([] { return false; }, 200ms);
        EXPECT_FALSE(ready(reply));
        ASSERT_TRUE(page.answer(event.value("id", std::int64_t(0)), c.answer, c.text).has_value());
        ASSERT_TRUE(spin([&] { return ready(reply); }));
        auto const got = reply.get();
        EXPECT_EQ(got.status, 200);
        EXPECT_EQ(got.allowed_origin, "https://quiz.example.org");
        EXPECT_EQ(Json::parse(got.body), c.expected);
    }
}

TEST_F(DialogServerTest, RequestsNotFromAPageOrNotADialogAreRefusedAndNothingIsShown)
{
    DialogServer server(&page, page);
    QString const wrong_path = QString(server.address()).replace(QStringLiteral("/dialog"), QStringLiteral("/other"));
    struct Case {
        char const* name;
        QString address;
        std::string body;
        std::string origin;
        int status;
    };
    auto const dialog = Json { { "type", "confirm" }, { "message", "m" } }.dump();
    for (auto const& c : {
             Case { "no origin", server.address(), dialog, "", 403 },
             Case { "an app origin", server.address(), dialog, "app://lumedrix", 403 },
             Case { "not JSON", server.address(), "{", "https://quiz.example.org", 400 },
             Case { "an unknown type", server.address(), Json { { "type", "print" } }.dump(), "https://quiz.example.org", 400 },
             Case { "another path", wrong_path, dialog, "https://quiz.example.org", 404 },
             Case { "a body past the bound", server.address(), std::string(DialogServer::max_body + 1, ' '), "https://quiz.example.org", 413 },
         }) {
        SCOPED_TRACE(c.name);
        auto reply = ask(c.address, c.body, c.origin);
        ASSERT_TRUE(spin([&] { return ready(reply); }));
        EXPECT_EQ(reply.get().status, c.status);
    }
    std::optional<Json> event;
    page.next([&event](CommandResult value) { event = value.value_or(Json()); });
    spin([] { return false; }, 200ms);
    EXPECT_FALSE(event.has_value());
}

TEST_F(DialogServerTest, ThePageGoingAndTheServerStoppingAnswerCancel)
{
    auto const cancel = Json { { "ok", false }, { "text", nullptr } };
    auto const dialog = Json { { "type", "prompt" }, { "message", "Name?" } }.dump();
    std::optional<DialogServer> server(std::in_place, &page, page);
    auto reply = ask(server->address(), dialog);
    next_event();
    // The app's page reloads: what it was showing is gone, and the exam page goes on.
    page.reset();
    ASSERT_TRUE(spin([&] { return ready(reply); }));
    EXPECT_EQ(Json::parse(reply.get().body), cancel);

    auto held = ask(server->address(), dialog);
    next_event();
    // The program ending answers it instead of waiting on the student.
    server.reset();
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    auto const got = held.get();
    if (got.status == 200) {
        EXPECT_EQ(Json::parse(got.body), cancel);
    }
}
