#include "shell/request_guard.h"

#include "shell/app_scheme.h"

#include <algorithm>
#include <cstdio>

namespace lumedrix {

namespace {

    int default_port(QString const& scheme)
    {
        if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
            return 443;
        if (scheme == QLatin1String("http") || scheme == QLatin1String("ws"))
            return 80;
        return -1;
    }

    bool same_service_origin(QUrl const& service, QUrl const& url)
    {
        auto const scheme = url.scheme();
        bool const secure = service.scheme() == QLatin1String("https");
        bool const scheme_ok = secure ? (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
                                      : (scheme == QLatin1String("http") || scheme == QLatin1String("ws"));
        return scheme_ok && url.host().compare(service.host(), Qt::CaseInsensitive) == 0
            && url.port(default_port(scheme)) == service.port(default_port(service.scheme()));
    }

    // Inside the location's folder: "https://host/mediapipe-models" admits "/mediapipe-models/a/b.tflite"
    // and not "/mediapipe-models-evil/x". No query or fragment: model files need none.
    bool inside_location(QUrl const& location, QUrl const& url)
    {
        if (location.scheme() != QLatin1String("https") || url.scheme() != QLatin1String("https")
            || url.host().compare(location.host(), Qt::CaseInsensitive) != 0
            || url.port(443) != location.port(443) || url.hasQuery() || url.hasFragment()
            || !url.userInfo().isEmpty())
            return false;
        auto folder = location.path(QUrl::FullyEncoded);
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        auto const path = url.path(QUrl::FullyEncoded);
        return path.startsWith(folder) && !path.contains(QLatin1String("/../"))
            && !path.contains(QLatin1String("%2e"), Qt::CaseInsensitive);
    }

    // An upload address as both sides see it: Chromium drops a default port and the fragment, which the
    // page's text may still carry; the rest goes through the same parser on both sides.
    QString upload_key(QUrl const& url)
    {
        return url.scheme() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':')
            + QString::number(url.port(default_port(url.scheme()))) + url.path(QUrl::FullyEncoded)
            + QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    }

} // namespace

RequestGuard::RequestGuard(QUrl service_url, QObject* parent, QList<QUrl> file_locations)
    : QWebEngineUrlRequestInterceptor(parent)
    , m_service(std::move(service_url))
    , m_file_locations(std::move(file_locations))
{
}

std::expected<void, std::string> RequestGuard::allow_upload(QUrl const& url, Clock::time_point now)
{
    auto const scheme = url.scheme();
    bool const scheme_ok = scheme == QLatin1String("https")
        || (scheme == QLatin1String("http") && m_service.scheme() == QLatin1String("http"));
    if (!url.isValid() || !scheme_ok || url.host().isEmpty())
        return std::unexpected(std::string("Only https upload addresses are allowed"));
    if (!url.userInfo().isEmpty())
        return std::unexpected(std::string("Upload addresses cannot carry a user name"));
    if (same_service_origin(m_service, url))
        return {};
    std::lock_guard lock(m_uploads_mutex);
    std::erase_if(m_uploads, [now](Upload const& u) { return u.until <= now; });
    if (m_uploads.size() >= max_uploads)
        m_uploads.erase(m_uploads.begin());
    m_uploads.push_back({ upload_key(url), now + upload_window });
    return {};
}

bool RequestGuard::admits(QUrl const& initiator, QUrl const& url, bool is_sub_frame_navigation,
    QByteArray const& method, Clock::time_point now)
{
    if (allows(initiator, url, is_sub_frame_navigation))
        return true;
    bool const put = method == "PUT";
    if (!put && method != "OPTIONS")
        return false;
    auto const wanted = upload_key(url);
    std::lock_guard lock(m_uploads_mutex);
    auto const found
        = std::ranges::find_if(m_uploads, [&](Upload const& u) { return u.key == wanted && u.until > now; });
    if (found == m_uploads.end())
        return false;
    if (put)
        m_uploads.erase(found);
    return true;
}

bool RequestGuard::allows(QUrl const& initiator, QUrl const& url, bool is_sub_frame_navigation) const
{
    // The app's documents are framed only by the app: the exam page showing our own sign-in screen inside
    // itself would lend the page our face.
    if (is_sub_frame_navigation && is_app_origin(url) && !is_app_origin(initiator))
        return false;
    if (!is_app_origin(initiator) || is_sub_frame_navigation)
        return true;
    auto const scheme = url.scheme();
    if (is_app_origin(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return true;
    for (auto const& location : m_file_locations) {
        if (inside_location(location, url))
            return true;
    }
    return same_service_origin(m_service, url);
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    bool const sub_frame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
    if (admits(info.initiator(), info.requestUrl(), sub_frame, info.requestMethod()))
        return;
    info.block(true);
    // Scheme and host only: a query could carry something private.
    std::fprintf(stderr, "lumedrix: blocked a request from %s to %s://%s\n",
        is_app_origin(info.initiator()) ? "the app page" : "a frame",
        qPrintable(info.requestUrl().scheme()), qPrintable(info.requestUrl().host()));
}

} // namespace lumedrix
