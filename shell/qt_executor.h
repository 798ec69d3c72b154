#pragma once

#include "commands/dispatcher.h"

#include <QObject>
#include <QThreadPool>

#include <chrono>
#include <mutex>

namespace lumedrix {

// Asynchronous commands run on a private thread pool; answers go back through the GUI thread's
// event loop.
class QtExecutor final : public Executor {
public:
    explicit QtExecutor(QObject* gui_context, int threads = std::max(4, QThread::idealThreadCount()));
    // Waits for whatever still runs: its owner calls stop() with a bound first.
    ~QtExecutor() override;

    void run_async(std::function<void()> work) override;
    void post_to_gui(std::function<void()> work) override;

    // Takes no more work, drops what has not started and waits at most `bound` for what runs. False when
    // a task still runs after that: it may use anything its command was given, so the owner must not
    // free those; the process has to end without them.
    bool stop(std::chrono::milliseconds bound);

private:
    QObject* m_gui_context;
    QThreadPool m_pool;
    std::mutex m_stop_mutex;
    bool m_stopped = false;
};

} // namespace lumedrix
