#include "shell/renderer_limit.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>

extern char** environ;

using namespace lumedrix;
using namespace std::chrono_literals;

namespace {

// A child of the test, /bin/sleep under the name given (the watch tells the engine's renderers by their
// command line); killed and reaped when it goes out of scope.
class Sleeper {
public:
    explicit Sleeper(std::string name)
    {
        std::string seconds = "120";
        char* argv[] = { name.data(), seconds.data(), nullptr };
        if (::posix_spawn(&m_pid, "/bin/sleep", nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("posix_spawn failed");
    }
    ~Sleeper() { end(); }
    Sleeper(Sleeper const&) = delete;
    Sleeper& operator=(Sleeper const&) = delete;

    pid_t pid() const { return m_pid; }
    int nice() const
    {
        errno = 0;
        int const nice = ::getpriority(PRIO_PROCESS, id_t(m_pid));
        return errno == 0 ? nice : -100;
    }
    void end()
    {
        if (m_ended)
            return;
        m_ended = true;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
    }

private:
    pid_t m_pid = 0;
    bool m_ended = false;
};

template <typename Done>
bool spin(Done done, std::chrono::milliseconds bound = 10s)
{
    auto const until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The watch lowers the app page's renderer, and again the one that replaces it (after one that ended),
// and never the exam page's renderers or this process.
TEST(RendererLimit, LowersTheAppPagesRendererAndNoOtherProcess)
{
    if (!QCoreApplication::instance()) {
        static int argc = 1;
        static char name[] = "lumedrix_shell_tests";
        static char* argv[] = { name, nullptr };
        new QCoreApplication(argc, argv);
    }
    errno = 0;
    int const own = ::getpriority(PRIO_PROCESS, 0);
    Sleeper first("QtWebEngineProcess --type=renderer (app)");
    Sleeper exam("QtWebEngineProcess --type=renderer (exam)");
    Sleeper replacement("QtWebEngineProcess --type=renderer (app, again)");
    std::int64_t app = first.pid();
    int ended = 0;
    RendererLimit watch(std::uint64_t(1) << 40, [&app] { return app; }, [&ended](char const*, std::uint64_t) { ++ended; }, nullptr);

    EXPECT_TRUE(spin([&] { return first.nice() == RendererLimit::app_renderer_nice; })) << first.nice();
    // The renderer ends, and the watch looks at it once more before the page has another.
    first.end();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    spin([] { return false; }, RendererLimit::period * 3 / 2);
    app = replacement.pid();
    EXPECT_TRUE(spin([&] { return replacement.nice() == RendererLimit::app_renderer_nice; })) << replacement.nice();

    EXPECT_EQ(exam.nice(), 0);
    EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
    EXPECT_EQ(ended, 0);
}

} // namespace
