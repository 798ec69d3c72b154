#include "shell/quit_on_signal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace lumedrix {

namespace {

    constexpr int quit_signals[] = { SIGTERM, SIGINT, SIGHUP };

    // Read by the handler; written only while no handler of ours is installed.
    volatile std::sig_atomic_t signal_write_end = -1;
    int signal_read_end = -1;

    void on_signal(int)
    {
        // Only async-signal-safe work here; the event loop does the rest.
        int const saved_errno = errno;
        char const byte = 1;
        [[maybe_unused]] auto written = ::write(signal_write_end, &byte, 1);
        errno = saved_errno;
    }

    void set_handlers(void (*handler)(int))
    {
        struct sigaction action { };
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int sig : quit_signals)
            ::sigaction(sig, &action, nullptr);
    }

    bool add_fd_flag(int fd, int get, int set, int flag)
    {
        int const flags = ::fcntl(fd, get);
        return flags != -1 && ::fcntl(fd, set, flags | flag) != -1;
    }

} // namespace

std::expected<WakeupPipe, int> open_wakeup_pipe_with_fcntl()
{
    // Between pipe() and FD_CLOEXEC a fork on another thread could inherit the ends; this runs at
    // start-up, before the program starts any child.
    int fds[2];
    if (::pipe(fds) != 0)
        return std::unexpected(errno);
    for (int fd : fds) {
        if (!add_fd_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC) || !add_fd_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK)) {
            int const error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return std::unexpected(error);
        }
    }
    return WakeupPipe { fds[0], fds[1] };
}

std::expected<WakeupPipe, int> open_wakeup_pipe()
{
#if defined(__APPLE__)
    return open_wakeup_pipe_with_fcntl();
#else
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(errno);
    return WakeupPipe { fds[0], fds[1] };
#endif
}

QuitOnSignal::QuitOnSignal(QObject* parent)
    : QObject(parent)
{
    auto const pipe = open_wakeup_pipe();
    if (!pipe) {
        std::fprintf(stderr, "lumedrix: signals will end the program abruptly: no wake-up pipe (%s)\n",
            std::strerror(pipe.error()));
        return;
    }
    signal_read_end = pipe->read_end;
    signal_write_end = pipe->write_end;
    m_notifier = new QSocketNotifier(signal_read_end, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [] {
        char buffer[16];
        while (::read(signal_read_end, buffer, sizeof buffer) > 0) { }
        QCoreApplication::quit();
    });
    set_handlers(on_signal);
}

QuitOnSignal::~QuitOnSignal()
{
    if (!m_notifier)
        return;
    // Handlers first, so that no signal writes to an end that is being closed.
    set_handlers(SIG_DFL);
    delete m_notifier;
    ::close(signal_read_end);
    ::close(signal_write_end);
    signal_read_end = -1;
    signal_write_end = -1;
}

} // namespace lumedrix
