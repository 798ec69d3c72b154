#pragma once

#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <vector>

namespace lumedrix {

// The app's own page talks only to app://, the exam service (and its signalling socket) and what the
// web view makes locally (data:, blob:). Anything else the page itself asks for is blocked and logged, so
// the promise "nothing sent to the cloud" holds even for a library that would phone home. The exam page in
// its frame keeps its own traffic, and loading that frame is allowed. Live audio's ICE traffic (the STUN
// server of the build's ICE list, peers over UDP) never passes through a request interceptor, so it needs no
// entry here; which STUN server the page may use is fixed at build time instead.
//
// Vision files that a build does not embed (the public MediaPipe model storage, by default) are admitted
// under their https locations only: same host and port, and a path inside the location's folder.
//
// A flag's clip goes to the upload address the service handed out with it, often a storage service on
// another origin. The page announces that address just before it sends (allow_upload); the guard then
// admits one PUT to exactly that address, and the CORS preflight before it, for a short while.
class RequestGuard final : public QWebEngineUrlRequestInterceptor {
public:
    using Clock = std::chrono::steady_clock;
    // Longer than the page's bound on a clip upload.
    static constexpr auto upload_window = std::chrono::seconds(90);
    // Announced and not yet used: the oldest goes first past this many.
    static constexpr std::size_t max_uploads = 16;

    RequestGuard(QUrl service_url, QObject* parent, QList<QUrl> file_locations = {});
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

    // An https address (or one of the service's own scheme, for a service on plain http), without user
    // names; anything else is refused with the reason.
    std::expected<void, std::string> allow_upload(QUrl const& url, Clock::time_point now = Clock::now());

    // Exposed for tests.
    bool allows(QUrl const& initiator, QUrl const& url, bool is_sub_frame_navigation) const;
    // allows(), and otherwise an announced upload: a PUT uses the announcement up.
    bool admits(QUrl const& initiator, QUrl const& url, bool is_sub_frame_navigation,
        QByteArray const& method, Clock::time_point now = Clock::now());

private:
    struct Upload {
        QString key; // the announced address, in the form both sides are compared in
        Clock::time_point until;
    };

    QUrl m_service;
    QList<QUrl> m_file_locations;
    std::mutex m_uploads_mutex;
    std::vector<Upload> m_uploads;
};

} // namespace lumedrix
