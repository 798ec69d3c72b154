#pragma once

#include <QList>
#include <QWebEnginePage>
#include <QWebEngineScript>

#include <chrono>
#include <deque>

namespace lumedrix {

class ExamPage;

// The main window's page: stays on the app origin, opens no windows, and grants the camera and the
// microphone to the app's own page only (never to the exam frame). The top document loads once and after
// that only reloads; when its renderer dies, the page loads again, so the student is never left in front of
// an empty window. Every load is checked for the bridge: a document that came up without it (a renderer
// that died while the page loaded, say) gets it from the shell, or failing that is loaded again.
class WebPage final : public QWebEnginePage {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    // A renderer that keeps dying is restarted at once this many times a minute, then after a growing pause.
    static constexpr int max_recoveries = 3;
    static constexpr auto recovery_window = std::chrono::minutes(1);
    static constexpr auto longest_recovery_pause = std::chrono::seconds(60);
    // Loads in a row that came up without the bridge before the page stops trying; the interface then
    // says that it has lost its native half.
    static constexpr int max_bridge_repairs = 5;
    // How long scripts the shell ran itself have to bring the bridge up before the page is loaded again.
    static constexpr std::chrono::milliseconds bridge_check_pause { 1000 };
    // Looks at a relay that started but whose channel is not up yet, before the page is loaded again.
    static constexpr int bridge_connect_checks = 5;

    WebPage(QWebEngineProfile* profile, QObject* parent);

    // The bridge's scripts (the relay in the application world, the page's client in the main world). They
    // are the profile's, so every renderer the engine starts gets them, and each load checks that they ran.
    void install_bridge(QList<QWebEngineScript> scripts);
    // Where the exam page's dialogs go; without it they are dismissed at once.
    void set_exam_page(ExamPage* exam_page) { m_exam_page = exam_page; }

    // Whether a main-frame navigation may go ahead, given whether the page has loaded once. Exposed for tests.
    static bool accepts_main_frame(QUrl const& url, NavigationType type, bool loaded_once);
    // How long to wait before loading the page again after a renderer died at `now`, given the earlier
    // deaths (which it updates). Exposed for tests.
    static std::chrono::milliseconds recovery_pause(std::deque<Clock::time_point>& deaths, Clock::time_point now);

protected:
    bool acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    // The engine's own dialogs are modal for the window and titled with the app's address: a page's
    // "enter your password" would seem to come from us, and everything stops while one is open. The exam
    // page's are answered at once and shown by the app's page, naming the exam page's origin (ExamPage);
    // the app's page uses none.
    void javaScriptAlert(QUrl const& origin, QString const& message) override;
    bool javaScriptConfirm(QUrl const& origin, QString const& message) override;
    bool javaScriptPrompt(QUrl const& origin, QString const& message, QString const& default_text, QString* result) override;

private:
    void on_permission_requested(QUrl const& origin, Feature feature);
    void on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code);
    void on_load_finished(bool ok);
    void dialog_opened(QUrl const& origin, int type, QString const& message, QString const& default_text);
    void check_bridge(quint64 load, bool put_in_place, int connect_checks = 0);
    void repair_bridge(char const* missing);

    bool m_loaded_once = false;
    std::deque<Clock::time_point> m_recoveries;
    QList<QWebEngineScript> m_bridge_scripts;
    // Which load a bridge check belongs to: an answer for an earlier document is not looked at.
    quint64 m_load = 0;
    int m_bridge_repairs = 0;
    ExamPage* m_exam_page = nullptr;
};

} // namespace lumedrix
