#include "shell/bridge.h"

#include "app/build_config.h"
#include "shell/app_scheme.h"
#include "shell/shell_facilities.h"

namespace lumedrix {

Bridge::Bridge(QWebEnginePage* page, Dispatcher const& dispatcher, CommandContext context,
    ShellFacilities& facilities, QObject* parent)
    : QObject(parent)
    , m_page(page)
    , m_dispatcher(dispatcher)
    , m_context(context)
    , m_facilities(facilities)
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
    auto args = Json::parse(args_json.toStdString(), nullptr, false);
    if (args.is_discarded())
        args = Json::object();

    // Test builds only: how many calls reached native code, read without counting itself.
    if (build_config::test_hooks && kind == QLatin1String("shell")
        && name == QLatin1String("test.dispatch_count")) {
        answer(id, Json(m_dispatched.load()));
        return;
    }
    if (kind == QLatin1String("command")) {
        ++m_dispatched;
        m_dispatcher.dispatch(
            name.toStdString(), args, m_context, [self = QPointer<Bridge>(this), id](CommandResult result) {
                if (self)
                    self->answer(id, result);
            });
        return;
    }
    if (kind == QLatin1String("shell")) {
        ++m_dispatched;
        m_facilities.handle(name, args, [self = QPointer<Bridge>(this), id](CommandResult result) {
            if (self)
                self->answer(id, result);
        });
        return;
    }
    answer(id, std::unexpected("Unknown call kind " + kind.toStdString()));
}

} // namespace lumedrix
