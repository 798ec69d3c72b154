#include "shell/main_window.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMetaObject>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineView>
#include <QWheelEvent>
#include <QWindow>

namespace lumedrix {

namespace {

bool is_navigation_key(QKeyEvent const& key)
{
    auto const modifiers = key.modifiers() & ~Qt::KeypadModifier;
    switch (key.key()) {
    case Qt::Key_Back:
    case Qt::Key_Forward:
    case Qt::Key_Reload:
    case Qt::Key_Refresh:
    case Qt::Key_ZoomIn:
    case Qt::Key_ZoomOut:
    case Qt::Key_F5: // with or without Ctrl or Shift: reload in every browser
        return true;
    case Qt::Key_R:
        return modifiers & Qt::ControlModifier;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
    case Qt::Key_Minus:
    case Qt::Key_0:
        return modifiers & Qt::ControlModifier;
#if defined(Q_OS_MACOS)
    // Command + [ and ]: Qt calls Command "Control" on macOS. Option + arrows move by word there.
    case Qt::Key_BracketLeft:
    case Qt::Key_BracketRight:
        return modifiers & Qt::ControlModifier;
#else
    case Qt::Key_Left:
    case Qt::Key_Right:
        return modifiers == Qt::AltModifier;
#endif
    default:
        return false;
    }
}

} // namespace

bool is_navigation_input(QEvent const& event)
{
    switch (event.type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
        return is_navigation_key(static_cast<QKeyEvent const&>(event));
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick: {
        auto const button = static_cast<QMouseEvent const&>(event).button();
        return button == Qt::BackButton || button == Qt::ForwardButton;
    }
    case QEvent::Wheel:
        return static_cast<QWheelEvent const&>(event).modifiers() & Qt::ControlModifier;
    case QEvent::NativeGesture: {
        auto const gesture = static_cast<QNativeGestureEvent const&>(event).gestureType();
        return gesture == Qt::ZoomNativeGesture || gesture == Qt::SmartZoomNativeGesture;
    }
    default:
        return false;
    }
}

MainWindow::MainWindow()
    : m_view(new QWebEngineView(this))
{
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Lumedrix"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);
    // The engine's menu offers Back, Forward and Reload, which would take the student off the exam.
    m_view->setContextMenuPolicy(Qt::NoContextMenu);
    // The engine's input widget is created and replaced by the view as it likes, so the filter sits on
    // the application: this is its only window.
    qApp->installEventFilter(this);
    apply_fixed_size();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    return is_navigation_input(*event) || QWidget::eventFilter(watched, event);
}

void MainWindow::bring_forward()
{
    if (isMinimized())
        setWindowState(windowState() & ~Qt::WindowMinimized);
    raise();
    activateWindow();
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

void MainWindow::hold_maximized()
{
    // A window whose minimum equals its maximum does not really maximize: lift the constraint first.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    showMaximized();
}

void MainWindow::pin_maximized_size()
{
    // Once maximized, the window may not become smaller than that: a window manager that restores it or a
    // resize request keeps the size. No maximum: equal bounds would make it unmaximizable. The new size and
    // the new state arrive as separate events, in either order, so both call this.
    if (m_held_maximized && isMaximized() && minimumSize() != size())
        setMinimumSize(size());
}

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    pin_maximized_size();
}

void MainWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange || !m_held_maximized)
        return;
    pin_maximized_size();
    // Restored by the window manager (its menu, a double click on the title, a key): maximize again, from
    // the event loop rather than inside the state change. Minimizing is left alone; the exam screen's
    // focus watch reports it.
    if (!(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized)))
        QMetaObject::invokeMethod(this, [this] {
            if (m_held_maximized && !isMaximized() && !isMinimized())
                showMaximized();
        }, Qt::QueuedConnection);
}

void MainWindow::follow_screen()
{
    // The held size is the screen's available area: when that changes, maximize afresh and hold the new size.
    disconnect(m_screen_watch);
    if (auto* s = screen())
        m_screen_watch = connect(s, &QScreen::availableGeometryChanged, this, [this] {
            if (m_held_maximized)
                hold_maximized();
        });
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
        m_held_maximized = true;
        follow_screen();
        hold_maximized();
    });
}

std::expected<void, std::string> MainWindow::request_unmaximize()
{
    return queue([this] {
        m_held_maximized = false;
        disconnect(m_screen_watch);
        showNormal();
        apply_fixed_size();
    });
}

} // namespace lumedrix
