#include "shell/web_page.h"

#include "shell/app_scheme.h"

#include <QTimer>

#include <cstdio>

namespace lumedrix {

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebPage::on_permission_requested);
    connect(this, &QWebEnginePage::renderProcessTerminated, this, &WebPage::on_render_process_terminated);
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

void WebPage::on_render_process_terminated(RenderProcessTerminationStatus status, int exit_code)
{
    if (status == NormalTerminationStatus)
        return;
    auto const now = Clock::now();
    while (!m_recoveries.empty() && now - m_recoveries.front() > recovery_window)
        m_recoveries.pop_front();
    if (m_recoveries.size() >= max_recoveries) {
        std::fprintf(stderr, "lumedrix: the page's renderer ended again (status %d, code %d); not loading it again\n",
            int(status), exit_code);
        return;
    }
    m_recoveries.push_back(now);
    std::fprintf(
        stderr, "lumedrix: the page's renderer ended (status %d, code %d); loading the page again\n", int(status), exit_code);
    // Posted: the engine is still taking the old renderer down. The interface comes back on the route it
    // was on; an exam screen starts its visit again from what it stored.
    QTimer::singleShot(0, this, [this] { triggerAction(Reload); });
}

QWebEnginePage* WebPage::createWindow(WebWindowType)
{
    return nullptr;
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
