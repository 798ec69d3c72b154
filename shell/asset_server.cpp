#include "shell/asset_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumedrix {

std::uint16_t choose_asset_port()
{
    constexpr std::uint16_t fallback = 1421;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return fallback;
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    std::uint16_t port = fallback;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

namespace {

// Any request that carries a body: a length other than zero, or a transfer coding (chunked).
bool has_body(httplib::Request const& request)
{
    if (request.has_header("Transfer-Encoding"))
        return true;
    if (!request.has_header("Content-Length"))
        return false;
    auto const length = request.get_header_value("Content-Length");
    return length.find_first_not_of('0') != std::string::npos;
}

} // namespace

AssetServer::AssetServer(std::span<EmbeddedAsset const> table, std::uint16_t port)
    : m_server(std::make_shared<httplib::Server>())
    , m_port(port)
{
    // Nothing served here takes a body, so none is ever read: a request that announces one is refused as
    // soon as its headers are in, and its connection closed (one request per connection), so a body of
    // any size costs nothing. An "Expect: 100-continue" gets the refusal instead of the invitation.
    m_server->set_keep_alive_max_count(1);
    m_server->set_expect_100_continue_handler([](httplib::Request const& request, httplib::Response& response) {
        if (!has_body(request))
            return 100;
        response.status = 413;
        return 413;
    });
    m_server->set_pre_routing_handler([](httplib::Request const& request, httplib::Response& response) {
        if (!has_body(request))
            return httplib::Server::HandlerResponse::Unhandled;
        response.status = 413;
        response.set_content("Payload Too Large", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    m_server->Get(".*", [table](httplib::Request const& request, httplib::Response& response) {
        auto const path = asset_path_for_request(request.path);
        auto const* asset = find_asset(table, path);
        auto content = asset ? decompress_asset(*asset) : std::nullopt;
        if (!content) {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
            return;
        }
        response.set_content(std::move(*content), std::string(content_type_for(path)));
    });
    // Every other method is refused; httplib answers HEAD from the GET handler.
    auto refuse = [](httplib::Request const&, httplib::Response& response) { response.status = 405; };
    m_server->Post(".*", refuse);
    m_server->Put(".*", refuse);
    m_server->Delete(".*", refuse);
    m_server->Patch(".*", refuse);
    m_server->Options(".*", refuse);

    if (!m_server->bind_to_port("127.0.0.1", port))
        return; // Nothing directs the page to this server; a taken port costs nothing.
    m_listening.start(m_server);
}

} // namespace lumedrix
