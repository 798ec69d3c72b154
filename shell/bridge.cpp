#include "shell/bridge.h"

#include "shell/app_scheme.h"
#include "shell/test_hooks.h"

#include <optional>

namespace lumedrix {

Bridge::Bridge(QWebEnginePage* page, Dispatcher const& dispatcher, CommandContext context, TestHooks& hooks,
    QObject* parent)
    : QObject(parent)
    , m_page(page)
    , m_dispatcher(dispatcher)
    , m_context(context)
    , m_hooks(hooks)
{
}

void Bridge::answer(QString const& id, CommandResult const& result)
{
    // Invalid UTF-8 in a result (a process name, say) must not make the answer unserializable.
    auto const payload = result ? result->dump(-1, ' ', false, Json::error_handler_t::replace)
                                : Json(result.error()).dump(-1, ' ', false, Json::error_handler_t::replace);
    Q_EMIT answered(id, result.has_value(), QString::fromStdString(payload));
}

void Bridge::call(QString const& id, QString const& kind, QString const& name, QString const& args_json)
{
    if (!m_page || !is_app_origin(m_page->url())) {
        answer(id, std::unexpected("Native calls are accepted only from the application's own page"));
        return;
    }
    std::optional<TableId> table;
    if (kind == QLatin1String("command"))
        table = TableId::Commands;
    else if (kind == QLatin1String("shell"))
        table = TableId::Shell;
    if (!table) {
        answer(id, std::unexpected("Unknown call kind " + kind.toStdString()));
        return;
    }
    auto args = Json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded())
        args = Json::object();
    m_hooks.count_call();
    m_dispatcher.dispatch(*table, name.toStdString(), args, m_context,
        [self = QPointer<Bridge>(this), id](CommandResult result) {
            if (self)
                self->answer(id, result);
        });
}

} // namespace lumedrix
