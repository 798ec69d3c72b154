#pragma once

#include <QObject>

namespace lumedrix {

// Turns SIGTERM, SIGINT and SIGHUP into a normal quit of the event loop, so that the web profile is
// closed properly and the page's storage reaches the disk (a log-out or shutdown must not lose it).
class QuitOnSignal final : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent);
    ~QuitOnSignal() override;
};

} // namespace lumedrix
