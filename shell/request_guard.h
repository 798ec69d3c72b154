#pragma once

#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>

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
class RequestGuard final : public QWebEngineUrlRequestInterceptor {
public:
    RequestGuard(QUrl service_url, QObject* parent, QList<QUrl> file_locations = {});
    void interceptRequest(QWebEngineUrlRequestInfo& info) override;

    // Exposed for tests.
    bool allows(QUrl const& initiator, QUrl const& url, bool is_sub_frame_navigation) const;

private:
    QUrl m_service;
    QList<QUrl> m_file_locations;
};

} // namespace lumedrix
