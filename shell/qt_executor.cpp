#include "shell/qt_executor.h"

#include <QMetaObject>
#include <QPointer>

namespace lumedrix {

QtExecutor::QtExecutor(QObject* gui_context)
    : m_gui_context(gui_context)
{
    m_pool.setMaxThreadCount(std::max(4, QThread::idealThreadCount()));
}

QtExecutor::~QtExecutor()
{
    m_pool.waitForDone();
}

void QtExecutor::run_async(std::function<void()> work)
{
    m_pool.start(std::move(work));
}

void QtExecutor::post_to_gui(std::function<void()> work)
{
    // After the context object is gone (window closed) answers are dropped: there is no page left.
    QMetaObject::invokeMethod(m_gui_context, std::move(work), Qt::QueuedConnection);
}

} // namespace lumedrix
