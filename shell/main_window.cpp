#include "shell/main_window.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace lumedrix {

MainWindow::MainWindow()
    : m_view(new QWebEngineView(this))
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Lumedrix"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    apply_fixed_size();
}

void MainWindow::apply_fixed_size()
{
    setFixedSize(window_width, window_height);
}

void MainWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_handle.store(static_cast<NativeWindowHandle>(winId()));
}

std::expected<void, std::string> MainWindow::queue(std::function<void()> work)
{
    if (QCoreApplication::closingDown() || !QCoreApplication::instance())
        return std::unexpected("The window is closed");
    if (!QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection))
        return std::unexpected("The window did not accept the request");
    return {};
}

std::expected<void, std::string> MainWindow::request_maximize()
{
    return queue([this] {
        // A window whose minimum equals its maximum does not really maximize: lift the constraint first.
        setMinimumSize(0, 0);
        setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        showMaximized();
    });
}

std::expected<void, std::string> MainWindow::request_unmaximize()
{
    return queue([this] {
        showNormal();
        apply_fixed_size();
    });
}

} // namespace lumedrix
