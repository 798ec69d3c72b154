#pragma once

#include <QObject>

#include <expected>

class QSocketNotifier;

namespace lumedrix {

// The pipe a signal handler wakes the event loop through. Both ends are close-on-exec (no child
// inherits them) and non-blocking (the handler's write can never stall it).
struct WakeupPipe {
    int read_end = -1;
    int write_end = -1;
};

// The error is the errno of the failed call; nothing is left open then.
std::expected<WakeupPipe, int> open_wakeup_pipe();

// Turns SIGTERM, SIGINT and SIGHUP into a normal quit of the event loop, so that the web profile is
// closed properly and the page's storage reaches the disk (a log-out or shutdown must not lose it).
// One instance at a time: the handlers are process-wide.
class QuitOnSignal final : public QObject {
    Q_OBJECT
public:
    explicit QuitOnSignal(QObject* parent);
    ~QuitOnSignal() override;

private:
    QSocketNotifier* m_notifier = nullptr;
};

} // namespace lumedrix
