#pragma once

#include "shell/embedded_assets.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace lumedrix {

// Picks a free TCP port on loopback; 1421 when the system offers none.
std::uint16_t choose_asset_port();

// The loopback asset server: the embedded table on 127.0.0.1 only, GET and HEAD only, never the
// file system. It owns its thread and stops it on destruction, waiting at most `stop_wait` for it.
class AssetServer {
public:
    static constexpr std::chrono::milliseconds stop_wait { 1000 };

    AssetServer(std::span<EmbeddedAsset const> table, std::uint16_t port);
    ~AssetServer();
    AssetServer(AssetServer const&) = delete;
    AssetServer& operator=(AssetServer const&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };

    std::shared_ptr<httplib::Server> m_server;
    std::shared_ptr<Ended> m_ended;
    std::thread m_thread;
    std::uint16_t m_port;
};

} // namespace lumedrix
