#pragma once

#include "shell/embedded_assets.h"
#include "shell/listen_thread.h"

#include <chrono>
#include <memory>

namespace httplib {
class Server;
}

namespace lumedrix {

// Picks a free TCP port on loopback; 1421 when the system offers none.
std::uint16_t choose_asset_port();

// The loopback asset server: the embedded table on 127.0.0.1 only, GET and HEAD only, never the
// file system. It owns its thread and stops it on destruction, waiting at most ListenThread::stop_wait.
class AssetServer {
public:
    AssetServer(std::span<EmbeddedAsset const> table, std::uint16_t port);
    AssetServer(AssetServer const&) = delete;
    AssetServer& operator=(AssetServer const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    std::shared_ptr<httplib::Server> m_server;
    ListenThread m_listening;
    std::uint16_t m_port;
};

} // namespace lumedrix
