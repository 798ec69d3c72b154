#include "shell/request_guard.h"

#include "shell/app_scheme.h"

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

} // namespace

RequestGuard::RequestGuard(QUrl service_url, QObject* parent)
    : QWebEngineUrlRequestInterceptor(parent)
    , m_service(std::move(service_url))
{
}

bool RequestGuard::allows(QUrl const& initiator, QUrl const& url, bool is_sub_frame_navigation) const
{
    if (!is_app_origin(initiator) || is_sub_frame_navigation)
        return true;
    auto const scheme = url.scheme();
    if (is_app_origin(url) || scheme == QLatin1String("data") || scheme == QLatin1String("blob"))
        return true;
    return same_service_origin(m_service, url);
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info)
{
    bool const sub_frame = info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeSubFrame;
    if (allows(info.initiator(), info.requestUrl(), sub_frame))
        return;
    info.block(true);
    // Scheme and host only: a query could carry something private.
    std::fprintf(stderr, "lumedrix: blocked a request from the app page to %s://%s\n",
        qPrintable(info.requestUrl().scheme()), qPrintable(info.requestUrl().host()));
}

} // namespace lumedrix
