#pragma once

#include <QWebEnginePage>

#include <chrono>
#include <deque>

namespace lumedrix {

// The main window's page: stays on the app origin, opens no windows, and grants the camera and the
// microphone to the app's own page only (never to the exam frame). The top document loads once and after
// that only reloads; when its renderer dies, the page loads again, so the student is never left in front of
// an empty window.
class WebPage final : public QWebEnginePage {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    // A renderer that keeps dying is not restarted for ever.
    static constexpr int max_recoveries = 3;
    static constexpr auto recovery_window = std::chrono::minutes(1);

    WebPage(QWebEngineProfile* profile, QObject* parent);

    // Whether a main-frame navigation may go ahead, given whether the page has loaded once. Exposed for tests.
    static bool accepts_main_frame(QUrl const& url, NavigationType type, bool loaded_once);

protected:
    bool acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    void on_permission_requested(QUrl const& origin, Feature feature);
    void on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code);

    bool m_loaded_once = false;
    std::deque<Clock::time_point> m_recoveries;
};

} // namespace lumedrix
