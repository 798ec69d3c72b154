#include "shell/web_page.h"

#include "shell/app_scheme.h"

namespace lumedrix {

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this, &WebPage::on_permission_requested);
}

bool WebPage::acceptNavigationRequest(QUrl const& url, NavigationType, bool is_main_frame)
{
    // The exam page lives in a frame; the top document never leaves the app, so no other page can
    // ever sit where the bridge is.
    return !is_main_frame || is_app_origin(url);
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
