#pragma once

#include "platform/instance_lock.h"

#include <QLocalServer>
#include <QObject>

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace lumedrix {

// One running program per user and data directory. A second start, from a desktop link say, hands the
// request to the running one over a local socket and ends; it would otherwise open the same web profile
// and credential store. The lock and the socket sit in the user's runtime directory, which must be the
// user's own and closed to others; the socket is the owner's only (0600) and the running program answers
// only peers of its own user. The lock is the kernel's (InstanceLock), held for the program's life: one
// that a killed program left in the folder never stops the next start.
class SingleInstance final : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        Primary, // this process runs the program
        HandedOver, // the running one took the request: end this process
    };
    struct ClaimError {
        // Another instance holds the lock: this process must not start a second one.
        bool another_running;
        std::string message;
    };

    SingleInstance(QString const& runtime_dir, QString const& data_dir, QObject* parent = nullptr);

    // `bound`: how long a second start waits for the running one to answer (it may still be starting).
    std::expected<Claim, ClaimError> claim(std::chrono::milliseconds bound);

    QString socket_path() const { return m_socket_path; }

Q_SIGNALS:
    // A second start handed over to this one.
    void activation_requested();

private:
    bool hand_over(std::chrono::milliseconds bound) const;
    void on_connection();

    QString m_runtime_dir;
    QString m_socket_path;
    QString m_lock_path;
    std::optional<InstanceLock> m_lock;
    QLocalServer m_server;
};

} // namespace lumedrix
