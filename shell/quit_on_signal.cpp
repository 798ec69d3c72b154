#include "shell/quit_on_signal.h"

#include "platform/pipe.h"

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

} // namespace

std::expected<WakeupPipe, int> open_wakeup_pipe()
{
    int fds[2];
    if (!open_cloexec_pipe(fds))
        return std::unexpected(errno);
    for (int fd : fds) {
        int const flags = ::fcntl(fd, F_GETFL);
        if (flags == -1 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
            int const error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            return std::unexpected(error);
        }
    }
    return WakeupPipe { fds[0], fds[1] };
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
