#include "shell/update_fetch.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace lumedrix;
using namespace std::chrono_literals;

namespace {

// A loopback server with one route per way a download can go wrong.
class UpdateFetch : public ::testing::Test {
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

    UpdateFetch()
    {
        m_server.Get("/latest.json", [](httplib::Request const&, httplib::Response& r) {
            r.set_content(R"({"version":"0.4.0"})", "application/json");
        });
        m_server.Get("/big", [](httplib::Request const&, httplib::Response& r) {
            r.set_content(std::string(100'000, 'x'), "application/octet-stream");
        });
        // No length announced: the cap has to be enforced on the bytes as they come.
        m_server.Get("/big-chunked", [](httplib::Request const&, httplib::Response& r) {
            r.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
                std::string const block(10'000, 'x');
                for (int i = 0; i < 10; ++i)
                    sink.write(block.data(), block.size());
                sink.done();
                return true;
            });
        });
        m_server.Get("/to-http", [](httplib::Request const&, httplib::Response& r) {
            r.set_redirect("http://download.lumedrix.invalid/latest.json");
        });
        m_server.Get("/to-local", [](httplib::Request const&, httplib::Response& r) { r.set_redirect("/latest.json"); });
        m_server.Get("/missing", [](httplib::Request const&, httplib::Response& r) { r.status = 404; });
        // Announces 1000 bytes, sends 10 and hangs up.
        m_server.Get("/truncated", [](httplib::Request const&, httplib::Response& r) {
            r.set_content_provider(1000, "application/octet-stream", [](std::size_t, std::size_t, httplib::DataSink& sink) {
                sink.write("0123456789", 10);
                return false;
            });
        });
        m_server.Get("/stall", [this](httplib::Request const&, httplib::Response& r) {
            for (int i = 0; i < 500 && !m_stopping; ++i)
                std::this_thread::sleep_for(10ms);
            r.set_content("late", "text/plain");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        for (int i = 0; i < 500 && !m_server.is_running(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~UpdateFetch() override
    {
        m_stopping = true;
        m_server.stop();
        m_thread.join();
    }

    QUrl url(char const* path) const { return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(path)); }

    struct Outcome {
        std::expected<void, std::string> result;
        QByteArray body;
    };

    Outcome get(QUrl const& address, FetchLimits limits, LoopbackHttp loopback = LoopbackHttp::Allowed)
    {
        QNetworkAccessManager network;
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        QObject owner;
        std::optional<std::expected<void, std::string>> result;
        QEventLoop loop;
        fetch_for_update(network, address, loopback, limits, sink, &owner, [&](std::expected<void, std::string> r) {
            result = std::move(r);
            loop.quit();
        });
        if (!result) {
            QTimer::singleShot(20s, &loop, &QEventLoop::quit); // a bound for a broken fetch, not a speed goal
            loop.exec();
        }
        if (!result)
            return { std::unexpected(std::string("no answer")), {} };
        return { *result, sink.data() };
    }

    static FetchLimits limits(qint64 max_bytes = 64 * 1024) { return { max_bytes, 10s, 10s, "The file" }; }

    httplib::Server m_server;
    std::atomic<bool> m_stopping = false;
    int m_port = 0;
    std::thread m_thread;
};

TEST_F(UpdateFetch, DownloadsWithinTheLimitsAndFollowsSafeRedirects)
{
    for (char const* path : { "/latest.json", "/to-local" }) {
        auto const got = get(url(path), limits());
        ASSERT_TRUE(got.result) << path << ": " << got.result.error();
        EXPECT_EQ(got.body, R"({"version":"0.4.0"})") << path;
    }
}

TEST_F(UpdateFetch, RefusesWhatAnUpdateMustNotBe)
{
    struct Case {
        QUrl address;
        LoopbackHttp loopback;
        qint64 max_bytes;
        std::string_view error;
    };
    for (auto const& [address, loopback, max_bytes, error] : {
             Case { url("/latest.json"), LoopbackHttp::Refused, 1000, "plain http, which is refused" },
             Case { QUrl("http://download.lumedrix.invalid/latest.json"), LoopbackHttp::Allowed, 1000, "plain http" },
             Case { url("/to-http"), LoopbackHttp::Allowed, 1000, "was redirected, and The update address uses plain http" },
             Case { url("/big"), LoopbackHttp::Allowed, 65'536, "larger than its limit of 65536 bytes" },
             Case { url("/big-chunked"), LoopbackHttp::Allowed, 65'536, "larger than its limit of 65536 bytes" },
             Case { url("/missing"), LoopbackHttp::Allowed, 1000, "the server answered 404" },
             Case { url("/truncated"), LoopbackHttp::Allowed, 1000, "could not be downloaded" },
             Case { QUrl("file:///etc/passwd"), LoopbackHttp::Allowed, 1000, "has no host" },
         }) {
        auto const got = get(address, limits(max_bytes), loopback);
        ASSERT_FALSE(got.result) << address.toString().toStdString() << " was downloaded";
        EXPECT_NE(got.result.error().find(error), std::string::npos)
            << address.toString().toStdString() << ": " << got.result.error();
    }
}

TEST_F(UpdateFetch, AServerThatStallsEndsTheFetch)
{
    using Ms = std::chrono::milliseconds;
    for (auto const& [total, idle] : { std::pair<Ms, Ms>(200ms, 10s), std::pair<Ms, Ms>(10s, 200ms) }) {
        auto const got = get(url("/stall"), { 1000, total, idle, "The file" });
        ASSERT_FALSE(got.result);
        EXPECT_NE(got.result.error().find("took too long"), std::string::npos) << got.result.error();
    }
}

} // namespace
