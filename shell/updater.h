#pragma once

#include "commands/command.h"
#include "update/manifest.h"
#include "update/transport_policy.h"

#include <QObject>
#include <QThreadPool>
#include <QUrl>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

class QNetworkAccessManager;
class QTemporaryFile;

namespace lumedrix {

struct UpdaterSettings {
    QUrl manifest_url;
    std::string public_key; // Base64 of the minisign public-key file
    std::string running_version;
    std::string platform;
    std::filesystem::path executable; // empty: the running program
    LoopbackHttp loopback = LoopbackHttp::Refused;
    qint64 max_artifact_bytes = 256ll << 20;
    std::chrono::milliseconds check_time = std::chrono::seconds(20);
    std::chrono::milliseconds download_time = std::chrono::minutes(10);
    std::chrono::milliseconds idle_time = std::chrono::seconds(30);
};

// The updater facility, driven only by the page: `check` reads the manifest and keeps what it offers;
// `download_and_install` fetches that offer, verifies it against the configured key and installs it beside
// the running version. Verification and unpacking run on a thread of its own; the answers come back on the
// GUI thread. Destroying it aborts a transfer and waits for that thread.
class Updater final : public QObject {
    Q_OBJECT
public:
    Updater(UpdaterSettings settings, QObject* parent);
    ~Updater() override;

    // Answers null, or { version, notes, pub_date } of a newer release for this platform.
    void check(Resolver respond);
    // Answers null once the update is installed and the next start will run it.
    void download_and_install(Resolver respond);

private:
    UpdaterSettings m_settings;
    QNetworkAccessManager* m_network;
    QThreadPool m_worker;
    std::stop_source m_stop;
    std::optional<UpdateOffer> m_offer;
    std::unique_ptr<QTemporaryFile> m_download;
    bool m_checking = false;
    bool m_installing = false;
};

} // namespace lumedrix
