#pragma once

#include "shell/exam_page.h"
#include "shell/listen_thread.h"

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace lumedrix {

// Where the exam page's alert, confirm and prompt wait for the student. The shell's script in the exam frame
// puts its own functions in place of the engine's; each asks this loopback server in a synchronous request,
// which holds the exam page's renderer (as the engine's dialog would) and nothing else, and the answer comes
// when the student has answered in the app's in-window dialog. Requests are taken only at an address with a
// random part made for this run, only with the asking page's origin, and answered to that origin alone.
//
// It owns its thread, and on destruction answers Cancel to every dialog still waiting, then stops it,
// waiting at most ListenThread::stop_wait.
class DialogServer {
public:
    // A student who walked away is answered Cancel after this long; the page then goes on.
    static constexpr std::chrono::minutes answer_bound { 10 };
    static constexpr std::size_t max_body = 64 * 1024;

    // `exam_page` lives on `context`'s thread and outlives this server.
    DialogServer(QObject* context, ExamPage& exam_page);
    ~DialogServer();
    DialogServer(DialogServer const&) = delete;
    DialogServer& operator=(DialogServer const&) = delete;

    // The address the frame's script asks; empty when no port could be had (the engine's dialogs then
    // answer at once, as before).
    QString address() const { return m_address; }

    struct Pending;

private:
    std::shared_ptr<httplib::Server> m_server;
    std::shared_ptr<Pending> m_pending;
    ListenThread m_listening;
    QString m_address;
};

} // namespace lumedrix
