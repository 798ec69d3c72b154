#pragma once

#include "commands/dispatcher.h"

#include <QObject>
#include <QPointer>
#include <QWebEnginePage>

namespace lumedrix {

class TestHooks;

// The object on the web channel. Only the isolated-world relay of the app's top frame can see it;
// it still checks the page's URL, then hands the call to the dispatcher's table that its kind names.
class Bridge final : public QObject {
    Q_OBJECT
public:
    Bridge(QWebEnginePage* page, Dispatcher const& dispatcher, CommandContext context, TestHooks& hooks,
        QObject* parent);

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
    TestHooks& m_hooks;
};

} // namespace lumedrix
