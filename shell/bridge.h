#pragma once

#include "commands/dispatcher.h"

#include <QObject>
#include <QPointer>
#include <QWebEnginePage>

#include <atomic>

namespace lumedrix {

class ShellFacilities;

// The object on the web channel. Only the isolated-world relay of the app's top frame can see it;
// it still checks the page's URL before dispatching anything.
class Bridge final : public QObject {
    Q_OBJECT
public:
    Bridge(QWebEnginePage* page, Dispatcher const& dispatcher, CommandContext context,
        ShellFacilities& facilities, QObject* parent);

    // Calls that reached the dispatcher or a facility; tests read it to prove hostile frames reach nothing.
    std::uint64_t dispatched_count() const { return m_dispatched.load(); }

public Q_SLOTS:
    void call(QString const& id, QString const& kind, QString const& name, QString const& args_json);
    // The engine's own floor for the bridge benchmark: a channel method that only returns its argument.
    QString echo(QString const& value) const { return value; }

Q_SIGNALS:
    void answered(QString const& id, bool ok, QString const& payload);

private:
    void answer(QString const& id, CommandResult const& result);

    QPointer<QWebEnginePage> m_page;
    Dispatcher const& m_dispatcher;
    CommandContext m_context;
    ShellFacilities& m_facilities;
    std::atomic<std::uint64_t> m_dispatched { 0 };
};

} // namespace lumedrix
