#include "shell/update_fetch.h"

#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>

#include <memory>

namespace lumedrix {

namespace {

    std::expected<void, std::string> allowed(QUrl const& url, LoopbackHttp loopback)
    {
        if (!url.isValid())
            return std::unexpected("The update address is not a valid URL");
        return check_update_address(url.scheme().toStdString(), url.host().toStdString(), loopback);
    }

    // The state of one request; it lives as long as its reply.
    struct Transfer {
        QPointer<QNetworkReply> reply;
        QIODevice* sink;
        FetchLimits limits;
        FetchDone done;
        qint64 received = 0;
        std::optional<std::string> failure;
        bool finished = false;

        void fail(std::string why)
        {
            if (!failure)
                failure = std::move(why);
            if (reply && reply->isRunning())
                reply->abort();
        }
    };

} // namespace

void fetch_for_update(QNetworkAccessManager& network, QUrl const& url, LoopbackHttp loopback, FetchLimits limits,
    QIODevice& sink, QObject* owner, FetchDone done)
{
    if (auto const ok = allowed(url, loopback); !ok) {
        done(std::unexpected(ok.error()));
        return;
    }
    QNetworkRequest request(url);
    // Redirects are followed only after the same check as the first address: https stays https.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(5);
    request.setTransferTimeout(int(limits.idle.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);

    auto transfer = std::make_shared<Transfer>(Transfer { nullptr, &sink, limits, std::move(done), 0, std::nullopt, false });
    auto* reply = network.get(request);
    transfer->reply = reply;
    // The reply belongs to `owner`: gone with it, and aborted then without an answer.
    reply->setParent(owner);
    QObject::connect(owner, &QObject::destroyed, reply, [transfer] { transfer->finished = true; });

    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [transfer] {
        transfer->fail(std::string(transfer->limits.what) + " took too long to download");
    });
    deadline->start(limits.total);

    QObject::connect(reply, &QNetworkReply::redirected, reply, [transfer, loopback](QUrl const& target) {
        if (auto const ok = allowed(target, loopback); !ok)
            return transfer->fail(std::string(transfer->limits.what) + " was redirected, and " + ok.error());
        Q_EMIT transfer->reply->redirectAllowed();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [transfer] {
        auto const length = transfer->reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > transfer->limits.max_bytes)
            transfer->fail(std::string(transfer->limits.what) + " is larger than its limit of "
                + std::to_string(transfer->limits.max_bytes) + " bytes");
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [transfer] {
        if (transfer->failure)
            return;
        auto const chunk = transfer->reply->readAll();
        transfer->received += chunk.size();
        if (transfer->received > transfer->limits.max_bytes)
            return transfer->fail(std::string(transfer->limits.what) + " is larger than its limit of "
                + std::to_string(transfer->limits.max_bytes) + " bytes");
        if (transfer->sink->write(chunk) != chunk.size())
            transfer->fail(std::string(transfer->limits.what) + " could not be saved");
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [transfer] {
        auto* r = transfer->reply.data();
        r->deleteLater();
        if (transfer->finished)
            return;
        transfer->finished = true;
        if (!transfer->failure && r->error() == QNetworkReply::OperationCanceledError)
            transfer->failure = std::string(transfer->limits.what) + " took too long to download";
        auto const status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (!transfer->failure && status != 0 && status != 200)
            transfer->failure = std::string(transfer->limits.what) + " could not be downloaded: the server answered "
                + std::to_string(status);
        if (!transfer->failure && r->error() != QNetworkReply::NoError)
            transfer->failure = std::string(transfer->limits.what) + " could not be downloaded: "
                + r->errorString().toStdString();
        if (!transfer->failure) {
            auto const rest = r->readAll();
            transfer->received += rest.size();
            if (transfer->received > transfer->limits.max_bytes)
                transfer->failure = std::string(transfer->limits.what) + " is larger than its limit of "
                    + std::to_string(transfer->limits.max_bytes) + " bytes";
            else if (transfer->sink->write(rest) != rest.size())
                transfer->failure = std::string(transfer->limits.what) + " could not be saved";
        }
        auto answer = std::move(transfer->done);
        if (transfer->failure)
            answer(std::unexpected(*transfer->failure));
        else
            answer({});
    });
}

} // namespace lumedrix
