#pragma once

#include "update/transport_policy.h"

#include <QObject>
#include <QUrl>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

class QIODevice;
class QNetworkAccessManager;

namespace lumedrix {

struct FetchLimits {
    qint64 max_bytes;
    std::chrono::milliseconds total; // the whole request, redirects included
    std::chrono::milliseconds idle;  // no byte for this long ends it
    char const* what;                // "The update manifest", for the error texts
};

using FetchDone = std::function<void(std::expected<void, std::string>)>;

// One GET for the updater: https only (loopback http when `loopback` allows it), every redirect checked the
// same way, the body written into `sink` and cut off past `max_bytes`, and a bound on time. `done` is called
// exactly once, on the GUI thread, unless `owner` is destroyed first (the request is then aborted).
void fetch_for_update(QNetworkAccessManager& network, QUrl const& url, LoopbackHttp loopback, FetchLimits limits,
    QIODevice& sink, QObject* owner, FetchDone done);

} // namespace lumedrix
