#include "shell/listen_thread.h"

#include <httplib.h>

namespace lumedrix {

void ListenThread::start(std::shared_ptr<httplib::Server> server)
{
    m_server = server;
    m_thread = std::thread([server = std::move(server), ended = m_ended] {
        server->listen_after_bind();
        {
            std::lock_guard lock(ended->mutex);
            ended->done = true;
        }
        ended->changed.notify_all();
    });
}

void ListenThread::stop()
{
    if (!m_thread.joinable())
        return;
    m_server->stop();
    std::unique_lock lock(m_ended->mutex);
    bool const ended = m_ended->changed.wait_for(lock, stop_wait, [this] { return m_ended->done; });
    lock.unlock();
    if (ended)
        m_thread.join();
    else
        m_thread.detach();
}

} // namespace lumedrix
