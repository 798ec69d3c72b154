#include "shell/asset_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

using namespace lumedrix;

namespace {

// A raw connection to the server, so a test can send headers and only part of a body.
class Connection {
public:
    explicit Connection(std::uint16_t port)
        : m_fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        // A bound on every read: a server that waits for the rest of the body fails the test, not hangs it.
        timeval const bound { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Connection() { ::close(m_fd); }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;

    bool connected() const { return m_connected; }
    int fd() const { return m_fd; }
    void send(std::string const& data) { ASSERT_EQ(::send(m_fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size())); }

    // Everything until the server closes the connection (or the read bound runs out: "timed out").
    std::string read_to_close()
    {
        std::string out;
        char buffer[4096];
        for (;;) {
            auto const n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                out.append(buffer, std::size_t(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return out + "\ntimed out";
            return out;
        }
    }

private:
    int m_fd;
    bool m_connected = false;
};

std::string status_line(std::string const& response) { return response.substr(0, response.find("\r\n")); }

} // namespace

TEST(AssetServer, ARequestWithABodyIsRefusedBeforeTheBodyIsRead)
{
    AssetServer server({}, choose_asset_port());
    struct Case {
        char const* what;
        std::string request;
        char const* status;
    };
    std::string const some_body(1024, 'x');
    Case const cases[] = {
        { "an oversized POST, only its first kilobyte sent",
            "POST /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000\r\n\r\n" + some_body,
            "HTTP/1.1 413 Payload Too Large" },
        { "a chunked POST whose first chunk never ends",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" + some_body,
            "HTTP/1.1 413 Payload Too Large" },
        { "a POST that waits to be invited to send its body",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 400000000\r\nExpect: 100-continue\r\n\r\n",
            "HTTP/1.1 413 Payload Too Large" },
        { "a GET with a body", "GET /index.html HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde",
            "HTTP/1.1 413 Payload Too Large" },
        { "a chunked PUT", "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n",
            "HTTP/1.1 413 Payload Too Large" },
        // Without a body, requests are answered as before.
        { "a GET", "GET /missing.png HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found" },
        { "a GET with an empty body", "GET /missing.png HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 404 Not Found" },
        { "a POST without a body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
            "HTTP/1.1 405 Method Not Allowed" },
    };
    for (auto const& c : cases) {
        Connection connection(server.port());
        ASSERT_TRUE(connection.connected());
        connection.send(c.request);
        // The answer comes and the connection closes although the announced body never arrives.
        auto const response = connection.read_to_close();
        EXPECT_EQ(status_line(response), c.status) << c.what;
        EXPECT_EQ(response.find("timed out"), std::string::npos) << c.what << ": the server kept the connection open";
    }
}

TEST(AssetServer, StoppingDoesNotWaitForAClientThatNeverFinishesItsHeaders)
{
    auto server = std::make_unique<AssetServer>(std::span<EmbeddedAsset const> {}, choose_asset_port());
    Connection connection(server->port());
    ASSERT_TRUE(connection.connected());
    connection.send("GET / HTTP/1.1\r\n");
    // One more header line every 100 ms: each read of the server succeeds, so its read time-out never fires.
    std::atomic<bool> dripping = true;
    std::thread drip([&] {
        while (dripping) {
            ::send(connection.fd(), "X-Slow: 1\r\n", 11, MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto stopped = std::async(std::launch::async, [&] { server.reset(); });
    bool const ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    dripping = false;
    drip.join();
    EXPECT_TRUE(ended) << "the server waited for the slow client";
    stopped.wait();
}
