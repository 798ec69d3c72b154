#include "shell/quit_on_signal.h"

#include <QCoreApplication>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>

using namespace lumedrix;

TEST(WakeupPipe, BothEndsAreCloseOnExecAndNeverBlock)
{
    auto const pipe = open_wakeup_pipe();
    ASSERT_TRUE(pipe.has_value()) << pipe.error();
    for (int fd : { pipe->read_end, pipe->write_end }) {
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        ASSERT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
    }
    char byte = 0;
    EXPECT_EQ(::read(pipe->read_end, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    // A full pipe refuses the next byte instead of stalling the writer (the signal handler).
    char const chunk[4096] = {};
    ssize_t written = 0;
    while ((written = ::write(pipe->write_end, chunk, sizeof chunk)) > 0) { }
    EXPECT_EQ(written, -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(::read(pipe->read_end, &byte, 1), 1);
    ::close(pipe->read_end);
    ::close(pipe->write_end);
}

TEST(QuitOnSignal, EachQuitSignalEndsTheEventLoopAndTheDefaultActionComesBack)
{
    int argc = 1;
    char name[] = "quit_on_signal_test";
    char* argv[] = { name, nullptr };
    QCoreApplication app(argc, argv);
    // One after another in the same process: each instance must leave a clean slate for the next.
    for (int sig : { SIGTERM, SIGINT, SIGHUP }) {
        SCOPED_TRACE(sig);
        {
            QuitOnSignal quit(&app);
            QTimer::singleShot(0, [sig] { ::raise(sig); });
            // A bound, not a measurement: a loop the signal failed to end must not hang the test.
            QTimer bound;
            bound.setSingleShot(true);
            QObject::connect(&bound, &QTimer::timeout, &app, [] { QCoreApplication::exit(2); });
            bound.start(std::chrono::seconds(20));
            EXPECT_EQ(app.exec(), 0);
        }
        struct sigaction current { };
        ASSERT_EQ(::sigaction(sig, nullptr, &current), 0);
        EXPECT_EQ(current.sa_handler, SIG_DFL);
    }
}
