#pragma once

#include "commands/dispatcher.h"

#include <QObject>
#include <QThreadPool>

namespace lumedrix {

// Asynchronous commands run on a private thread pool; answers go back through the GUI thread's
// event loop. The pool is waited for on destruction, so no task outlives the window it answers.
class QtExecutor final : public Executor {
public:
    explicit QtExecutor(QObject* gui_context);
    ~QtExecutor() override;

    void run_async(std::function<void()> work) override;
    void post_to_gui(std::function<void()> work) override;

private:
    QObject* m_gui_context;
    QThreadPool m_pool;
};

} // namespace lumedrix
