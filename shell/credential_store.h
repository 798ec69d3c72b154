#pragma once

#include <QObject>
#include <QString>

#include <expected>
#include <functional>
#include <optional>

namespace lumedrix {

struct CredentialWrite {
    bool persistent; // false: held in this process's memory only
    QString warning; // why it is not persistent; empty when it is
};

// The one credential entry "lumedrix_token" in the OS store (macOS Keychain, Secret Service on Linux),
// through QtKeychain's asynchronous jobs so the GUI thread never blocks. When no store can be reached
// the value is kept in memory for this run only; it is never written anywhere in plain text.
class CredentialStore final : public QObject {
    Q_OBJECT
public:
    explicit CredentialStore(QObject* parent);

    void read(std::function<void(std::optional<QString>)> done);
    void write(QString value, std::function<void(CredentialWrite)> done);
    // `done` gets nothing when the entry is gone (or no store holds it), or why the store kept it.
    void remove(std::function<void(std::optional<QString> failure)> done);

private:
    std::optional<QString> m_memory;
    // Set once a job has not answered: from then on this run keeps the token in memory only, rather
    // than make every request wait for the time-out again.
    bool m_store_silent = false;
};

} // namespace lumedrix
