#pragma once

#include "commands/command.h"

#include <QObject>

#include <filesystem>
#include <optional>

namespace lumedrix {

class CredentialStore;
class RequestGuard;
class Updater;

// The shell's own requests that the page may make, as the dispatcher's shell table: that table is the
// allow-list. Everything else is refused and does nothing; nothing here can change the window.
class ShellFacilities final : public QObject {
    Q_OBJECT
public:
    // `guard` is the web profile's request guard, which uploads.allow tells of a clip's upload address.
    ShellFacilities(QObject* parent, RequestGuard& guard);

    // The handlers hold this object: it must outlive the dispatcher that runs them.
    CommandTable table();

    // What process.relaunch asked to start once the event loop has ended and this process let go of its
    // single-instance lock and web profile (RelaunchAtExit).
    std::optional<std::filesystem::path> relaunch_requested() const { return m_relaunch; }

private:
    RequestGuard& m_guard;
    CredentialStore* m_credentials;
    Updater* m_updater;
    std::optional<std::filesystem::path> m_relaunch;
};

// "Shell request {name} is not allowed", "{name} needs a string `{key}`": the texts the page has
// always seen from the shell.
TableWording shell_wording();

} // namespace lumedrix
