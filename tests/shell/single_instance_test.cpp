#include "shell/single_instance.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace lumedrix;
using namespace std::chrono_literals;

namespace {

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "single_instance_test";
    static char* argv[] = { name, nullptr };
    static QCoreApplication app(argc, argv);
    return app;
}

// Sends `request` to the running instance and pumps its event loop until the peer is answered or dropped.
QByteArray exchange(SingleInstance const& running, QByteArray const& request)
{
    QLocalSocket peer;
    peer.connectToServer(running.socket_path());
    QByteArray answer;
    QElapsedTimer elapsed;
    elapsed.start();
    bool sent = false;
    while (elapsed.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        if (!sent && peer.state() == QLocalSocket::ConnectedState) {
            peer.write(request);
            peer.flush();
            sent = true;
        }
        answer += peer.readAll();
        if (sent && peer.state() == QLocalSocket::UnconnectedState)
            break;
    }
    return answer + peer.readAll();
}

} // namespace

TEST(SingleInstance, OnlyTheExactRequestIsAnsweredAndActivates)
{
    application();
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    ::chmod(QFile::encodeName(runtime.path()).constData(), 0700);
    SingleInstance running(runtime.path(), QStringLiteral("/home/student/.local/share/Lumedrix"));
    ASSERT_EQ(running.claim(1s), SingleInstance::Claim::Primary);
    int activations = 0;
    QObject::connect(&running, &SingleInstance::activation_requested, [&] { ++activations; });

    struct Case {
        QByteArray request;
        QByteArray answer;
        int activations;
    };
    Case const cases[] = {
        { "activate\n", "ok\n", 1 },
        { "hello\n", "", 0 },
        { "activate now\n", "", 0 },
        { QByteArray(4096, 'a'), "", 0 },
        { "activate\nactivate\n", "ok\n", 1 },
    };
    for (auto const& c : cases) {
        activations = 0;
        EXPECT_EQ(exchange(running, c.request), c.answer) << c.request.left(40).toStdString();
        EXPECT_EQ(activations, c.activations) << c.request.left(40).toStdString();
    }
}

TEST(SingleInstance, ARuntimeDirectoryOpenToOthersIsRefusedAndNoOtherInstanceIsAssumed)
{
    application();
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    for (mode_t const mode : { 0755, 0770, 0701 }) {
        ::chmod(QFile::encodeName(runtime.path()).constData(), mode);
        SingleInstance instance(runtime.path(), QStringLiteral("/data"));
        auto const claim = instance.claim(1s);
        ASSERT_FALSE(claim) << std::oct << mode;
        EXPECT_FALSE(claim.error().another_running);
        EXPECT_FALSE(QFile::exists(instance.socket_path()));
    }
    SingleInstance nowhere(QString(), QStringLiteral("/data"));
    EXPECT_FALSE(nowhere.claim(1s));
}
