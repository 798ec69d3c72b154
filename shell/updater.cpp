#include "shell/updater.h"

#include "platform/installer.h"
#include "shell/update_fetch.h"
#include "update/minisign.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTemporaryFile>

#include <memory>

namespace lumedrix {

Updater::Updater(UpdaterSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_network(new QNetworkAccessManager(this))
{
    m_worker.setMaxThreadCount(1);
}

Updater::~Updater()
{
    // The worker checks the stop request between blocks, so this wait is one block long; the transfers
    // go with this object.
    m_stop.request_stop();
    m_worker.waitForDone();
}

void Updater::check(Resolver respond)
{
    if (m_checking)
        return respond(std::unexpected("An update check is already running"));
    // A build that could never install an update must not offer one: the gate would have no way out.
    if (auto const key = parse_minisign_key_base64(m_settings.public_key); !key)
        return respond(std::unexpected(key.error()));
    if (!m_settings.manifest_url.path().endsWith(QLatin1String("/latest.json")))
        return respond(std::unexpected("The update manifest URL must end in /latest.json"));
    m_checking = true;
    auto body = std::make_shared<QBuffer>();
    body->open(QIODevice::WriteOnly);
    FetchLimits const limits { qint64(max_manifest_bytes), m_settings.check_time, m_settings.idle_time,
        "The update manifest" };
    fetch_for_update(*m_network, m_settings.manifest_url, m_settings.loopback, limits, *body, this,
        [this, body, respond = std::move(respond)](std::expected<void, std::string> fetched) {
            m_checking = false;
            if (!fetched)
                return respond(std::unexpected(fetched.error()));
            auto const& bytes = body->data();
            auto offer = find_update(std::string_view(bytes.constData(), std::size_t(bytes.size())),
                m_settings.running_version, m_settings.platform);
            if (!offer)
                return respond(std::unexpected(offer.error()));
            if (!offer->has_value())
                return respond(Json(nullptr));
            m_offer = std::move(**offer);
            Json found = Json::object();
            found["version"] = m_offer->version;
            found["notes"] = m_offer->notes;
            found["pub_date"] = m_offer->pub_date;
            respond(found);
        });
}

void Updater::download_and_install(Resolver respond)
{
    if (!m_offer)
        return respond(std::unexpected("No update has been found to install"));
    if (m_installing)
        return respond(std::unexpected("The update is already being installed"));
    // Everything that can be refused before a byte is downloaded is refused first.
    auto install = locate_updatable_install(m_settings.executable.empty()
            ? std::filesystem::path(QCoreApplication::applicationFilePath().toStdString())
            : m_settings.executable);
    if (!install)
        return respond(std::unexpected(install.error()));
    auto key = parse_minisign_key_base64(m_settings.public_key);
    if (!key)
        return respond(std::unexpected(key.error()));
    m_download = std::make_unique<QTemporaryFile>(
        QString::fromStdString((install->root / ".download-XXXXXX.tar.gz").string()));
    if (!m_download->open())
        return respond(std::unexpected("The update cannot be saved in " + install->root.string()));

    m_installing = true;
    auto const offer = *m_offer;
    FetchLimits const limits { m_settings.max_artifact_bytes, m_settings.download_time, m_settings.idle_time,
        "The update" };
    auto const failed = [this](Resolver const& answer, std::string why) {
        m_download.reset();
        m_installing = false;
        answer(std::unexpected(std::move(why)));
    };
    fetch_for_update(*m_network, QUrl(QString::fromStdString(offer.release.url)), m_settings.loopback, limits,
        *m_download, this,
        [this, failed, offer, install = *install, key = *key, respond = std::move(respond)](
            std::expected<void, std::string> fetched) mutable {
            if (!fetched)
                return failed(respond, fetched.error());
            if (!m_download->flush())
                return failed(respond, "The update could not be saved");
            std::filesystem::path path = m_download->fileName().toStdString();
            m_download->close();
            // Only plain values cross to the worker; the file object stays on this thread.
            m_worker.start([this, stop = m_stop.get_token(), failed, path, offer, install, key,
                               respond = std::move(respond)]() mutable {
                std::expected<std::filesystem::path, std::string> installed = std::unexpected(std::string());
                if (auto const verified = verify_release(offer.release.signature, key, path, offer.version, offer.platform, stop))
                    installed = install_update(install, offer.version, path, stop);
                else
                    installed = std::unexpected(verified.error());
                QMetaObject::invokeMethod(
                    this,
                    [this, failed, installed = std::move(installed), respond = std::move(respond)] {
                        if (!installed)
                            return failed(respond, installed.error());
                        m_download.reset();
                        m_installing = false;
                        respond(Json(nullptr));
                    },
                    Qt::QueuedConnection);
            });
        });
}

} // namespace lumedrix
