#pragma once

#include "platform/window_host.h"

#include <QWidget>

#include <atomic>

class QEvent;
class QWebEngineView;

namespace lumedrix {

inline constexpr int window_width = 1280;
inline constexpr int window_height = 720;

// Input that a stock browser turns into leaving or zooming the page: the history and reload keys, the
// mouse's back and forward buttons, the zoom keys, Ctrl + wheel and the zoom gesture. The window holds
// these back before the web view sees them.
bool is_navigation_input(QEvent const& event);

// The one window, "main": a fixed 1280x720 frame around the web view. While a maximize request is in
// force (the lockdown) it stays maximized: a restore by the window manager is undone and it cannot be
// made smaller than the screen's available area.
class MainWindow final : public QWidget, public WindowHost {
    Q_OBJECT
public:
    MainWindow();

    QWebEngineView* view() const { return m_view; }

    // Shows the window above the others and gives it the focus (a second start of the program).
    void bring_forward();

    // WindowHost; safe from any thread.
    std::expected<void, std::string> request_maximize() override;
    std::expected<void, std::string> request_unmaximize() override;
    NativeWindowHandle native_handle() const override { return m_handle.load(); }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::expected<void, std::string> queue(std::function<void()> work);
    void apply_fixed_size();
    void hold_maximized();
    void pin_maximized_size();
    void follow_screen();

    QWebEngineView* m_view;
    std::atomic<NativeWindowHandle> m_handle { 0 };
    // GUI thread only: a maximize request is in force.
    bool m_held_maximized = false;
    QMetaObject::Connection m_screen_watch;
};

} // namespace lumedrix
