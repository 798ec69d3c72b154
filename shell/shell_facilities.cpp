#include "shell/shell_facilities.h"

#include "app/build_config.h"
#include "shell/credential_store.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QTimer>
#include <QUrl>

namespace lumedrix {

ShellFacilities::ShellFacilities(std::uint16_t asset_port, QObject* parent)
    : QObject(parent)
    , m_credentials(new CredentialStore(this))
    , m_asset_port(asset_port)
{
}

namespace {

    std::expected<QString, std::string> string_arg(Json const& args, char const* key, QString const& request)
    {
        if (!args.is_object() || !args.contains(key) || !args.at(key).is_string())
            return std::unexpected(request.toStdString() + " needs a string `" + key + "`");
        return QString::fromStdString(args.at(key).get<std::string>());
    }

    CommandResult open_url(Json const& args)
    {
        auto text = string_arg(args, "url", QStringLiteral("opener.open_url"));
        if (!text)
            return std::unexpected(text.error());
        QUrl const url(*text, QUrl::StrictMode);
        // Only web links, handed to the desktop's handler as one argument; no shell is involved.
        if (!url.isValid()
            || (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))
            || url.host().isEmpty())
            return std::unexpected("Only http and https links can be opened");
        if (!QDesktopServices::openUrl(url))
            return std::unexpected("The desktop could not open the link");
        return Json(nullptr);
    }

} // namespace

void ShellFacilities::handle(QString const& name, Json const& args, Respond respond)
{
    if (name == QLatin1String("app.name"))
        return respond(Json(build_config::product_name));
    if (name == QLatin1String("app.version"))
        return respond(Json(build_config::version));
    if (name == QLatin1String("app.identifier"))
        return respond(Json(build_config::bundle_identifier));
    if (name == QLatin1String("opener.open_url"))
        return respond(open_url(args));
    if (name == QLatin1String("process.exit")) {
        int code = 0;
        if (args.is_object() && args.contains("code") && args.at("code").is_number_integer())
            code = args.at("code").get<int>();
        respond(Json(nullptr));
        // Let the answer leave before the loop ends.
        QTimer::singleShot(0, qApp, [code] { QCoreApplication::exit(code); });
        return;
    }
    if (name == QLatin1String("process.relaunch")) {
        if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), {}))
            return respond(std::unexpected("The application could not be started again"));
        respond(Json(nullptr));
        QTimer::singleShot(0, qApp, [] { QCoreApplication::exit(0); });
        return;
    }
    if (name == QLatin1String("credentials.get")) {
        m_credentials->read([respond = std::move(respond)](std::optional<QString> value) {
            respond(value ? Json(value->toStdString()) : Json(nullptr));
        });
        return;
    }
    if (name == QLatin1String("credentials.set")) {
        auto value = string_arg(args, "value", name);
        if (!value)
            return respond(std::unexpected(value.error()));
        m_credentials->write(*value, [respond = std::move(respond)](CredentialWrite written) {
            Json out = Json::object();
            out["persistent"] = written.persistent;
            out["warning"] = written.persistent ? Json(nullptr) : Json(written.warning.toStdString());
            respond(out);
        });
        return;
    }
    if (name == QLatin1String("credentials.delete")) {
        m_credentials->remove([respond = std::move(respond)](std::optional<QString> failure) {
            if (failure)
                return respond(std::unexpected(failure->toStdString()));
            respond(Json(nullptr));
        });
        return;
    }
    if (build_config::test_hooks && name == QLatin1String("test.asset_port"))
        return respond(Json(m_asset_port));
    respond(std::unexpected("Shell request " + name.toStdString() + " is not allowed"));
}

} // namespace lumedrix
