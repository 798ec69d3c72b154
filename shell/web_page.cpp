#include "shell/web_page.h"

#include "shell/app_scheme.h"
#include "shell/exam_page.h"

#include <QTimer>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineScriptCollection>

#include <algorithm>
#include <cstdio>

#if defined(__unix__) || defined(__APPLE__)
#include <csignal>
#include <sys/types.h>
#endif

namespace lumedrix {

namespace {

    // Ends one of the engine's renderers (our own child's child); false where that cannot be done here.
    bool end_process(qint64 pid)
    {
#if defined(__unix__) || defined(__APPLE__)
        return ::kill(pid_t(pid), SIGKILL) == 0;
#else
        (void)pid;
        return false;
#endif
    }

} // namespace

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    // The client opens no windows: a script's window.open without a click answers null at once.
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebPage::on_permission_requested);
    connect(this, &QWebEnginePage::renderProcessTerminated, this, &WebPage::on_render_process_terminated);
    connect(this, &QWebEnginePage::loadFinished, this, &WebPage::on_load_finished);
    connect(this, &QWebEnginePage::loadStarted, this, [this] {
        if (m_exam_page)
            m_exam_page->reset();
    });
}

void WebPage::install_bridge(QList<QWebEngineScript> scripts)
{
    m_bridge_scripts = std::move(scripts);
    // The profile's scripts, not the page's: with the exam frame in a renderer of its own, a reload of the
    // page came back without the page's scripts every time.
    for (auto const& script : std::as_const(m_bridge_scripts))
        profile()->scripts()->insert(script);
}

void WebPage::on_load_finished(bool ok)
{
    ++m_load;
    if (ok && !m_bridge_scripts.isEmpty() && is_app_origin(url()))
        check_bridge(m_load, true);
}

void WebPage::check_bridge(quint64 load, bool put_in_place, int connect_checks)
{
    // Both halves: the page's client in the main world and the relay, the channel's only holder, in the
    // application world. A renderer started while the one before it was dying (killed again during the
    // recovery's reload) is never given the engine's scripts, on this load or any later one, while the
    // channel's transport is there: the shell then runs the scripts itself, and the interface, which waits
    // a while for its client before it starts, goes on as if nothing happened. A relay can also start and
    // never get its channel: after a bounded wait the page is loaded again.
    runJavaScript(QStringLiteral("typeof window.__lumedrixHost === 'object'"),
        QWebEngineScript::MainWorld, [this, load, put_in_place, connect_checks](QVariant const& page) {
            if (load != m_load)
                return;
            bool const host = page.toBool();
            runJavaScript(QStringLiteral("window.__lumedrixRelayReady === true ? 'ready' : "
                                         "window.__lumedrixRelayStarted === true ? 'started' : 'absent'"),
                QWebEngineScript::ApplicationWorld,
                [this, load, put_in_place, connect_checks, host](QVariant const& relay_answer) {
                    if (load != m_load)
                        return;
                    auto const relay_state = relay_answer.toString();
                    bool const relay = relay_state != QStringLiteral("absent");
                    if (host && relay_state == QStringLiteral("ready")) {
                        m_bridge_repairs = 0;
                        return;
                    }
                    auto const look_again = [this, load](bool put, int checks) {
                        QTimer::singleShot(bridge_check_pause, this, [this, load, put, checks] {
                            if (load == m_load)
                                check_bridge(load, put, checks);
                        });
                    };
                    if (host && relay) {
                        // Started, its channel not up yet: a loaded machine takes a while.
                        if (connect_checks < bridge_connect_checks)
                            look_again(false, connect_checks + 1);
                        else
                            repair_bridge("the bridge's channel");
                        return;
                    }
                    if (!put_in_place) {
                        repair_bridge(host ? "the bridge's relay" : "the page's client of the bridge");
                        return;
                    }
                    std::fprintf(stderr, "lumedrix: the page loaded without %s; putting it in place\n",
                        host ? "the bridge's relay" : relay ? "the page's client of the bridge" : "its bridge");
                    // The relay first: the client's first calls wait in the relay until the channel is up.
                    for (auto const world : { quint32(QWebEngineScript::ApplicationWorld), quint32(QWebEngineScript::MainWorld) }) {
                        if ((world == QWebEngineScript::ApplicationWorld ? relay : host))
                            continue;
                        for (auto const& script : std::as_const(m_bridge_scripts))
                            if (script.worldId() == world)
                                runJavaScript(script.sourceCode(), world);
                    }
                    look_again(false, 0);
                });
        });
}

void WebPage::repair_bridge(char const* missing)
{
    if (m_bridge_repairs >= max_bridge_repairs) {
        std::fprintf(stderr, "lumedrix: the page is still without %s after %d loads; not loading it again\n", missing,
            m_bridge_repairs);
        // The interface stops where it is and says that monitoring has stopped, instead of waiting on calls
        // that nothing answers.
        runJavaScript(QStringLiteral("window.dispatchEvent(new Event('lumedrix-bridge-lost'))"), QWebEngineScript::MainWorld);
        return;
    }
    ++m_bridge_repairs;
    // A reload keeps the renderer, and one that came up without the engine's scripts stays without them on
    // every later load: it is ended, and the page's recovery loads the page in a fresh one.
    auto const pid = renderProcessPid();
    if (pid > 0 && end_process(pid)) {
        std::fprintf(stderr, "lumedrix: the page is still without %s; starting its renderer again\n", missing);
        return;
    }
    std::fprintf(stderr, "lumedrix: the page is still without %s; loading it again\n", missing);
    auto const pause = std::chrono::milliseconds(250) * (1 << (m_bridge_repairs - 1));
    QTimer::singleShot(pause, this, [this] { triggerAction(Reload); });
}

bool WebPage::accepts_main_frame(QUrl const& url, NavigationType type, bool loaded_once)
{
    // The exam page lives in a frame; the top document never leaves the app, so no other page can ever sit
    // where the bridge is. Nor another document of the app's own origin: the interface routes inside its one
    // page, so after the first load only a reload is real, and a link, image or file dropped onto the
    // window (or a script) would otherwise replace the exam screen with, say, an image and leave the
    // student there.
    return is_app_origin(url) && (!loaded_once || type == NavigationTypeReload);
}

bool WebPage::acceptNavigationRequest(QUrl const& url, NavigationType type, bool is_main_frame)
{
    if (!is_main_frame)
        return true;
    if (!accepts_main_frame(url, type, m_loaded_once))
        return false;
    m_loaded_once = true;
    return true;
}

std::chrono::milliseconds WebPage::recovery_pause(std::deque<Clock::time_point>& deaths, Clock::time_point now)
{
    while (!deaths.empty() && now - deaths.front() > recovery_window)
        deaths.pop_front();
    deaths.push_back(now);
    auto const beyond = int(deaths.size()) - max_recoveries;
    if (beyond <= 0)
        return std::chrono::milliseconds::zero();
    // A renderer that keeps dying is given a growing pause, never left dead: an empty window would leave
    // the student with no exam and the service with no word of why.
    auto const pause = std::chrono::milliseconds(std::chrono::seconds(2)) * (1LL << std::min(beyond - 1, 5));
    return std::min<std::chrono::milliseconds>(pause, longest_recovery_pause);
}

void WebPage::on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code)
{
    if (status == NormalTerminationStatus)
        return;
    // A check still under way belongs to the document that died, and so does whatever it was showing.
    ++m_load;
    if (m_exam_page)
        m_exam_page->reset();
    auto const pause = recovery_pause(m_recoveries, Clock::now());
    std::fprintf(stderr, "lumedrix: the page's renderer ended (status %d, code %d); loading the page again in %lld ms\n",
        int(status), exit_code, static_cast<long long>(pause.count()));
    // Posted: the engine is still taking the old renderer down. The interface comes back on the route it
    // was on; an exam screen starts its visit again from what it stored.
    QTimer::singleShot(pause, this, [this] { triggerAction(Reload); });
}

namespace {

    // What a link or form aimed at a new window (or window.open on a click) gets: a page with no view that
    // goes nowhere, says nothing and is gone after a while. The client opens no windows; but answered with
    // no page, or with one deleted at once, the engine left the asking renderer waiting for ever (the exam
    // page frozen at the click).
    class RefusedWindow final : public QWebEnginePage {
    public:
        static constexpr std::chrono::seconds lifetime { 10 };

        RefusedWindow(QWebEngineProfile* profile, QObject* parent)
            : QWebEnginePage(profile, parent)
        {
            QTimer::singleShot(lifetime, this, &QObject::deleteLater);
        }

    protected:
        bool acceptNavigationRequest(QUrl const&, NavigationType, bool) override { return false; }
        QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
        // The engine's own dialogs would be modal for the whole window.
        void javaScriptAlert(QUrl const&, QString const&) override { }
        bool javaScriptConfirm(QUrl const&, QString const&) override { return false; }
        bool javaScriptPrompt(QUrl const&, QString const&, QString const&, QString*) override { return false; }
    };

} // namespace

QWebEnginePage* WebPage::createWindow(WebWindowType)
{
    std::fprintf(stderr, "lumedrix: refused a new window\n");
    return new RefusedWindow(profile(), this);
}

namespace {

    // The dialog's origin as the student should read it: scheme, host and port of the page that asks.
    QString origin_text(QUrl const& origin)
    {
        return origin.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo)
            .toString(QUrl::FullyEncoded);
    }

} // namespace

void WebPage::javaScriptAlert(QUrl const& origin, QString const& message)
{
    dialog_opened(origin, int(ExamPage::DialogType::Alert), message, {});
}

bool WebPage::javaScriptConfirm(QUrl const& origin, QString const& message)
{
    dialog_opened(origin, int(ExamPage::DialogType::Confirm), message, {});
    return false;
}

bool WebPage::javaScriptPrompt(QUrl const& origin, QString const& message, QString const& default_text, QString*)
{
    dialog_opened(origin, int(ExamPage::DialogType::Prompt), message, default_text);
    return false;
}

void WebPage::dialog_opened(QUrl const& origin, int type, QString const& message, QString const& default_text)
{
    // The app's own page shows none; a dialog of ours would be a fault, and it is not shown.
    if (is_app_origin(origin) || !m_exam_page) {
        std::fprintf(stderr, "lumedrix: dismissed a dialog of %s\n", qPrintable(origin_text(origin)));
        return;
    }
    m_exam_page->dialog_opened({ ExamPage::DialogType(type), origin_text(origin), message, default_text });
}

// Qt 6.4 names the top document's origin for a frame's request as well, so the origin check alone cannot tell
// the exam frame from the app's page. What keeps the frame out is its iframe: it delegates no camera and no
// microphone (no `allow` attribute), so Chromium refuses the frame before anything is asked here.
void WebPage::on_permission_requested(QUrl const& origin, Feature feature)
{
    bool const media
        = feature == MediaAudioCapture || feature == MediaVideoCapture || feature == MediaAudioVideoCapture;
    setFeaturePermission(
        origin, feature, media && is_app_origin(origin) ? PermissionGrantedByUser : PermissionDeniedByUser);
}

} // namespace lumedrix
