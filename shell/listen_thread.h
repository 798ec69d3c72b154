#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace lumedrix {

// A loopback server's listen loop on a thread of its own, stopped with a bound. The server's own stop waits
// for every open connection, and a local client that sends its headers slowly enough keeps one open for as
// long as it likes: ending the program must not wait on that. Past the bound the thread is let go with what
// it uses (it shares the server and its end flag), and ends with the process.
class ListenThread {
public:
    static constexpr std::chrono::milliseconds stop_wait { 1000 };

    ListenThread() = default;
    ~ListenThread() { stop(); }
    ListenThread(ListenThread const&) = delete;
    ListenThread& operator=(ListenThread const&) = delete;

    // Listens on `server`, already bound to its port.
    void start(std::shared_ptr<httplib::Server> server);
    // Stops the server and waits at most `stop_wait` for the thread. Safe to call again.
    void stop();

private:
    struct Ended {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };

    std::shared_ptr<httplib::Server> m_server;
    std::shared_ptr<Ended> m_ended = std::make_shared<Ended>();
    std::thread m_thread;
};

} // namespace lumedrix
