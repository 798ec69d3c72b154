#include "shell/app_scheme.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace lumedrix {

void register_app_scheme()
{
    QWebEngineUrlScheme scheme(app_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled
        | QWebEngineUrlScheme::LocalAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

bool is_app_origin(QUrl const& url)
{
    return url.scheme() == QLatin1String(app_scheme) && url.host() == QLatin1String(app_host)
        && url.port() == -1;
}

AppSchemeHandler::AppSchemeHandler(std::span<EmbeddedAsset const> table, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent)
    , m_table(table)
{
}

void AppSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    auto const url = job->requestUrl();
    if (!is_app_origin(url)) {
        job->fail(QWebEngineUrlRequestJob::UrlInvalid);
        return;
    }
    if (job->requestMethod() != "GET" && job->requestMethod() != "HEAD") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    auto const request_path = url.path(QUrl::FullyDecoded).toStdString();
    auto const path = asset_path_for_request(request_path);
    auto const* asset = find_asset(m_table, path);
    auto content = asset ? decompress_asset(*asset) : std::nullopt;
    if (!content) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(QByteArray(content->data(), static_cast<qsizetype>(content->size())));
    buffer->open(QIODevice::ReadOnly);
    job->reply(QByteArray(content_type_for(path).data()), buffer);
}

} // namespace lumedrix
