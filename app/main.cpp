#include "lockdown/app_state.h"
#include "platform/allocator_tuning.h"
#include "platform/display_session.h"
#include "app/build_config.h"
#include "commands/command_table.h"
#include "commands/dispatcher.h"
#include "shell/app_scheme.h"
#include "shell/asset_server.h"
#include "shell/dialog_server.h"
#include "shell/bridge.h"
#include "shell/embedded_assets.h"
#include "shell/engine_flags.h"
#include "shell/exam_page.h"
#include "shell/main_window.h"
#include "shell/qt_executor.h"
#include "shell/quit_on_signal.h"
#include "shell/relaunch.h"
#include "shell/renderer_limit.h"
#include "shell/request_guard.h"
#include "shell/scene_graph.h"
#include "shell/shell_facilities.h"
#include "shell/single_instance.h"
#include "shell/test_hooks.h"
#include "shell/web_page.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QStandardPaths>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace lumedrix;

namespace {

constexpr std::chrono::milliseconds shutdown_wait { 3000 };
constexpr std::chrono::milliseconds handover_wait { 5000 };

[[noreturn]] void fatal(char const* message)
{
    std::fprintf(stderr, "lumedrix: %s\n", message);
    std::exit(1);
}

QString read_resource(QString const& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fatal(qPrintable(QStringLiteral("missing built-in resource %1").arg(path)));
    return QString::fromUtf8(file.readAll());
}

QWebEngineScript bridge_script(QString const& name, QString source, quint32 world)
{
    source.replace(QStringLiteral("__LUMEDRIX_TEST_HOOKS__"),
        build_config::test_hooks ? QStringLiteral("true") : QStringLiteral("false"));
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setWorldId(world);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setRunsOnSubFrames(false);
    return script;
}

} // namespace

int main(int argc, char** argv)
{
    auto const table = embedded_assets();
    if (!find_asset(table, "/index.html"))
        fatal("the embedded interface has no index.html");

    // A candidate must not be able to attach DevTools to the exam page or feed a fake camera: only dev and
    // test builds keep the engine's flags.
    int qt_argc = argc;
    if (!build_config::engine_flags) {
        ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
        ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        qt_argc = 1;
    }
    apply_shell_engine_flags();
    tune_allocator_for_engine();

    if (auto const missing = missing_display())
        fatal(missing->c_str());

    auto const port = choose_asset_port();
    register_app_scheme();

    QApplication::setOrganizationName(QString::fromLatin1(build_config::product_name));
    QApplication::setApplicationName(QString::fromLatin1(build_config::product_name));
    QApplication::setApplicationVersion(QString::fromLatin1(build_config::version));
    // Destroyed after the application and everything below, so a relaunched program finds the single-instance
    // lock, the web profile and the web engine's ports free.
    RelaunchAtExit relaunch_at_exit;
    QApplication app(qt_argc, argv);
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/lumedrix/icon-32.png")));
    if (auto const drawing = apply_scene_graph_policy(); drawing && drawing->graph == SceneGraph::software)
        std::fprintf(stderr, "lumedrix: %s\n", drawing->reason.c_str());

    auto const data_dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (data_dir.isEmpty() || !QDir().mkpath(data_dir))
        fatal("cannot create the user data directory");

    // A second start (a "corvelleapp" link, say) hands over to the running program and ends. Where no
    // private place for the lock exists, the program still runs: an exam must not fail on that.
#if defined(Q_OS_MACOS)
    // The per-user temporary directory: macOS has no private runtime directory.
    auto const instance_dir = QStandardPaths::writableLocation(QStandardPaths::TempLocation);
#else
    auto const instance_dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
#endif
    SingleInstance instance(instance_dir, data_dir);
    if (auto const claim = instance.claim(handover_wait); !claim) {
        if (claim.error().another_running)
            fatal(claim.error().message.c_str());
        std::fprintf(stderr, "lumedrix: running without the single-instance guard: %s\n", claim.error().message.c_str());
    } else if (*claim == SingleInstance::Claim::HandedOver) {
        return 0;
    }

    QuitOnSignal quit_on_signal(&app);
    AppState state;
    AssetServer asset_server(table, port);
    QWebEngineProfile profile(QStringLiteral("lumedrix"));
    profile.setPersistentStoragePath(data_dir + QStringLiteral("/webengine"));
    profile.setCachePath(data_dir + QStringLiteral("/webengine-cache"));
    profile.installUrlSchemeHandler(app_scheme, new AppSchemeHandler(table, &profile));
    QList<QUrl> vision_locations;
    for (auto const& location : QString::fromUtf8(build_config::vision_remote_locations).split(QLatin1Char(' '), Qt::SkipEmptyParts))
        vision_locations.append(QUrl(location));
    auto* guard = new RequestGuard(QUrl(QString::fromUtf8(build_config::service_url)), &profile, vision_locations);
    profile.setUrlRequestInterceptor(guard);

    MainWindow window;
    auto* page = new WebPage(&profile, window.view());
    window.view()->setPage(page);
    // The hand-over brings the window forward, except under lockdown: then nothing changes. What the
    // second start was given (a link) is not looked at.
    QObject::connect(&instance, &SingleInstance::activation_requested, &window, [&state, &window] {
        bool locked = false;
        {
            std::lock_guard lock(state.lockdown_active_mutex);
            locked = state.lockdown_active;
        }
        if (!locked)
            window.bring_forward();
    });

    ShellFacilities facilities(&window, *guard);
    TestHooks test_hooks(asset_server.port());
    auto shell_table = facilities.table();
    test_hooks.add_to(shell_table);
    ExamPage exam_page(nullptr);
    exam_page.add_to(shell_table);
    page->set_exam_page(&exam_page);
    RendererLimit renderer_limit(RendererLimit::limit_for(physical_memory_bytes()),
        [page] { return std::int64_t(page->renderProcessPid()); },
        [&exam_page](char const* reason, std::uint64_t resident) { exam_page.renderer_ended(reason, resident); }, nullptr);
    exam_page.set_restarter([&renderer_limit] { return renderer_limit.end_exam_renderers(); });
    DialogServer dialog_server(&exam_page, exam_page);
    // Declared after the window and the state, which running commands use: stopped first, below.
    QtExecutor executor(&window);
    Dispatcher dispatcher(build_command_table(), std::move(shell_table), executor);
    auto* bridge = new Bridge(page, dispatcher, CommandContext { state, window }, test_hooks, &window);

    auto* channel = new QWebChannel(page);
    channel->registerObject(QStringLiteral("lumedrixBridge"), bridge);
    page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
    page->install_bridge({
        bridge_script(QStringLiteral("lumedrix-relay"),
            read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js"))
                + read_resource(QStringLiteral(":/lumedrix/relay.js")),
            QWebEngineScript::ApplicationWorld),
        bridge_script(QStringLiteral("lumedrix-host"), read_resource(QStringLiteral(":/lumedrix/main_world.js")),
            QWebEngineScript::MainWorld),
    });
    // The exam frame's sign of life, in a world the exam page cannot reach.
    auto frame_beat = bridge_script(QStringLiteral("lumedrix-exam-frame"),
        read_resource(QStringLiteral(":/lumedrix/exam_frame.js")), QWebEngineScript::ApplicationWorld);
    frame_beat.setRunsOnSubFrames(true);
    page->profile()->scripts()->insert(frame_beat);
    // The exam page's dialogs, answered by the student without holding the window.
    auto dialogs_source = read_resource(QStringLiteral(":/lumedrix/exam_dialogs.js"));
    dialogs_source.replace(QStringLiteral("__LUMEDRIX_DIALOG_ADDRESS__"),
        dialog_server.address().isEmpty() ? QStringLiteral("''") : QLatin1Char('\'') + dialog_server.address() + QLatin1Char('\''));
    auto exam_dialogs = bridge_script(QStringLiteral("lumedrix-exam-dialogs"), dialogs_source, QWebEngineScript::MainWorld);
    exam_dialogs.setRunsOnSubFrames(true);
    page->profile()->scripts()->insert(exam_dialogs);

    window.show();
    page->load(QUrl(QStringLiteral("app://lumedrix/index.html")));
    int const status = app.exec();
    relaunch_at_exit.set(facilities.relaunch_requested());
    // Closing the window always ends the program: a command that does not finish (a hung child process,
    // say) still uses the state and the window, so rather than free them under it, end without them.
    if (!executor.stop(shutdown_wait)) {
        std::fprintf(stderr, "lumedrix: a native command was still running %lld ms after the window closed; ending anyway\n",
            static_cast<long long>(shutdown_wait.count()));
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
