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

AssetServer::AssetServer(std::span<EmbeddedAsset const> table, std::uint16_t port)
    : m_server(std::make_unique<httplib::Server>())
    , m_port(port)
{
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
    m_thread = std::thread([server = m_server.get()] { server->listen_after_bind(); });
}

AssetServer::~AssetServer()
{
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

} // namespace lumedrix
