#include "shell/shell_facilities.h"

#include "app/build_config.h"
#include "platform/installer.h"
#include "shell/credential_store.h"
#include "shell/request_guard.h"
#include "shell/updater.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QTimer>
#include <QUrl>

#include <limits>

#include <unistd.h>

namespace lumedrix {

ShellFacilities::ShellFacilities(QObject* parent, RequestGuard& guard)
    : QObject(parent)
    , m_guard(guard)
    , m_credentials(new CredentialStore(this))
    , m_updater(new Updater(
          UpdaterSettings {
              .manifest_url = QUrl(QString::fromUtf8(build_config::update_manifest_url)),
              .public_key = build_config::update_public_key,
              .running_version = build_config::version,
              .platform = std::string(update_platform_name()),
              .executable = {},
              // Test builds fetch updates from a local service.
              .loopback = build_config::test_hooks ? LoopbackHttp::Allowed : LoopbackHttp::Refused,
          },
          this))
{
}

namespace {

    std::string not_allowed(std::string_view name)
    {
        return "Shell request " + std::string(name) + " is not allowed";
    }

    std::string needs(std::string_view name, ArgProblem const& problem)
    {
        std::string_view what;
        switch (problem.arg.type) {
        case ArgType::String:
            what = "a string";
            break;
        case ArgType::OptionalInteger:
            what = "an integer";
            break;
        case ArgType::StringArray:
            what = "an array of strings";
            break;
        }
        return std::string(name) + " needs " + std::string(what) + " `" + std::string(problem.arg.key) + "`";
    }

    std::string request_failed(std::string_view name, std::string_view cause)
    {
        auto text = "Shell request " + std::string(name) + " failed";
        if (!cause.empty())
            text += ": " + std::string(cause);
        return text;
    }

    CommandResult open_url(CommandArgs const& args, CommandContext&)
    {
        QUrl const url(QString::fromStdString(args.string("url")), QUrl::StrictMode);
        // Only web links, handed to the desktop's handler as one argument; no shell is involved.
        if (!url.isValid()
            || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
            || url.host().isEmpty())
            return std::unexpected("Only http and https links can be opened");
        if (!QDesktopServices::openUrl(url))
            return std::unexpected("The desktop could not open the link");
        return Json(nullptr);
    }

    CommandResult exit_process(CommandArgs const& args, CommandContext&)
    {
        auto const code = args.optional_integer("code").value_or(0);
        if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
            return std::unexpected(needs("process.exit", { { "code", ArgType::OptionalInteger }, false, {} }));
        // Let the answer leave before the loop ends.
        QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(int(code)); });
        return Json(nullptr);
    }

    CommandHandler constant(char const* value)
    {
        return [value](CommandArgs const&, CommandContext&) -> CommandResult { return Json(value); };
    }

} // namespace

TableWording shell_wording()
{
    return { not_allowed, needs, request_failed };
}

CommandTable ShellFacilities::table()
{
    auto const sync = CommandKind::Synchronous;
    auto const later = CommandKind::AnsweredLater;
    CommandTable table { shell_wording(), {} };
    auto& specs = table.specs;
    specs.push_back({ "app.name", sync, {}, constant(build_config::product_name) });
    specs.push_back({ "app.version", sync, {}, constant(build_config::version) });
    specs.push_back({ "app.identifier", sync, {}, constant(build_config::bundle_identifier) });
    specs.push_back({ "opener.open_url", sync, { { "url", ArgType::String } }, open_url });
    specs.push_back({ "process.exit", sync, { { "code", ArgType::OptionalInteger } }, exit_process });
    specs.push_back({ "process.relaunch", sync, {}, [this](CommandArgs const&, CommandContext&) -> CommandResult {
        // After an update the `current` link names the new version; start that one, not this file. It starts
        // only after this process has ended its loop and let go of the single-instance lock, or it would hand
        // over to this one and end.
        auto const program = program_to_relaunch(QCoreApplication::applicationFilePath().toStdString());
        if (::access(program.c_str(), X_OK) != 0)
            return std::unexpected("The application could not be started again: " + program.string() + " cannot be run");
        m_relaunch = program;
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        return Json(nullptr);
    } });
    specs.push_back({ "uploads.allow", sync, { { "url", ArgType::String } },
        [this](CommandArgs const& args, CommandContext&) -> CommandResult {
            auto const allowed = m_guard.allow_upload(QUrl(QString::fromStdString(args.string("url")), QUrl::StrictMode));
            if (!allowed)
                return std::unexpected(allowed.error());
            return Json(nullptr);
        } });
    specs.push_back({ "updater.check", later, {},
        LaterHandler([this](CommandArgs const&, CommandContext&, Resolver respond) { m_updater->check(std::move(respond)); }) });
    specs.push_back({ "updater.download_and_install", later, {},
        LaterHandler([this](CommandArgs const&, CommandContext&, Resolver respond) {
            m_updater->download_and_install(std::move(respond));
        }) });
    specs.push_back({ "credentials.get", later, {},
        LaterHandler([this](CommandArgs const&, CommandContext&, Resolver respond) {
            m_credentials->read([respond = std::move(respond)](std::optional<QString> value) {
                respond(value ? Json(value->toStdString()) : Json(nullptr));
            });
        }) });
    specs.push_back({ "credentials.set", later, { { "value", ArgType::String } },
        LaterHandler([this](CommandArgs const& args, CommandContext&, Resolver respond) {
            m_credentials->write(QString::fromStdString(args.string("value")),
                [respond = std::move(respond)](CredentialWrite written) {
                    Json out = Json::object();
                    out["persistent"] = written.persistent;
                    out["warning"] = written.persistent ? Json(nullptr) : Json(written.warning.toStdString());
                    respond(out);
                });
        }) });
    specs.push_back({ "credentials.delete", later, {},
        LaterHandler([this](CommandArgs const&, CommandContext&, Resolver respond) {
            m_credentials->remove([respond = std::move(respond)](std::optional<QString> failure) {
                if (failure)
                    return respond(std::unexpected(failure->toStdString()));
                respond(Json(nullptr));
            });
        }) });
    return table;
}

} // namespace lumedrix
