#include "shell/qt_executor.h"

#include <QMetaObject>
#include <QPointer>

#include <limits>

namespace lumedrix {

QtExecutor::QtExecutor(QObject* gui_context, int threads)
    : m_gui_context(gui_context)
{
    m_pool.setMaxThreadCount(threads);
}

QtExecutor::~QtExecutor()
{
    stop(std::chrono::milliseconds(-1));
}

void QtExecutor::run_async(std::function<void()> work)
{
    std::lock_guard lock(m_stop_mutex);
    // After stop the page is gone: nobody waits for the answer, and nothing may start.
    if (!m_stopped)
        m_pool.start(std::move(work));
}

void QtExecutor::post_to_gui(std::function<void()> work)
{
    // After the context object is gone (window closed) answers are dropped: there is no page left.
    QMetaObject::invokeMethod(m_gui_context, std::move(work), Qt::QueuedConnection);
}

bool QtExecutor::stop(std::chrono::milliseconds bound)
{
    {
        std::lock_guard lock(m_stop_mutex);
        m_stopped = true;
        m_pool.clear();
    }
    auto const msecs = bound.count() < 0 ? -1 : int(std::min<std::int64_t>(bound.count(), std::numeric_limits<int>::max()));
    return m_pool.waitForDone(msecs);
}

} // namespace lumedrix
