#pragma once

#include "platform/window_host.h"

#include <QWidget>

#include <atomic>

class QWebEngineView;

namespace lumedrix {

inline constexpr int window_width = 1280;
inline constexpr int window_height = 720;

// The one window, "main": a fixed 1280x720 frame around the web view.
class MainWindow final : public QWidget, public WindowHost {
    Q_OBJECT
public:
    MainWindow();

    QWebEngineView* view() const { return m_view; }

    // WindowHost; safe from any thread.
    std::expected<void, std::string> request_maximize() override;
    std::expected<void, std::string> request_unmaximize() override;
    NativeWindowHandle native_handle() const override { return m_handle.load(); }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::expected<void, std::string> queue(std::function<void()> work);
    void apply_fixed_size();

    QWebEngineView* m_view;
    std::atomic<NativeWindowHandle> m_handle { 0 };
};

} // namespace lumedrix
