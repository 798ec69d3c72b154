#pragma once

#include "commands/command.h"

#include <QObject>

namespace lumedrix {

class CredentialStore;

// The shell's own requests that the page may make, on one allow-list. Everything else is refused
// and does nothing; nothing here can change the window.
class ShellFacilities final : public QObject {
    Q_OBJECT
public:
    ShellFacilities(std::uint16_t asset_port, QObject* parent);

    using Respond = std::function<void(CommandResult)>;
    void handle(QString const& name, Json const& args, Respond respond);

private:
    CredentialStore* m_credentials;
    std::uint16_t m_asset_port;
};

} // namespace lumedrix
