#include "platform/child_process.h"

#include "platform/pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

extern char** environ;

namespace lumedrix {

namespace {

    using Clock = std::chrono::steady_clock;

    // Reaps `child`, waiting at most until `deadline`. True once it is reaped (or was already).
    bool reap_until(pid_t child, Clock::time_point deadline)
    {
        for (;;) {
            int status = 0;
            pid_t const done = ::waitpid(child, &status, WNOHANG);
            if (done == child || (done < 0 && errno != EINTR))
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void kill_and_reap(pid_t child)
    {
        // The group: a grandchild that holds the pipe would otherwise keep it open.
        ::kill(-child, SIGKILL);
        reap_until(child, Clock::now() + std::chrono::seconds(1));
    }

    std::optional<pid_t> spawn(char const* program, int out_write)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out_write, STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);

        std::string name(program);
        char* argv[] = { name.data(), nullptr };
        pid_t child = 0;
        int const spawned = ::posix_spawnp(&child, program, &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return std::nullopt;
        return child;
    }

    enum class ReadEnd { Eof, OverTime, OverSize, Failed };

    ReadEnd read_all(int fd, Clock::time_point deadline, std::size_t max_bytes, std::string& output)
    {
        std::array<char, 4096> chunk;
        for (;;) {
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0)
                return ReadEnd::OverTime;
            pollfd ready { fd, POLLIN, 0 };
            int const polled = ::poll(&ready, 1, int(std::min<long long>(left.count() + 1, 60'000)));
            if (polled < 0 && errno == EINTR)
                continue;
            if (polled < 0)
                return ReadEnd::Failed;
            if (polled == 0)
                continue;
            ssize_t const n = ::read(fd, chunk.data(), chunk.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n < 0)
                return ReadEnd::Failed;
            if (n == 0)
                return ReadEnd::Eof;
            if (output.size() + std::size_t(n) > max_bytes)
                return ReadEnd::OverSize;
            output.append(chunk.data(), std::size_t(n));
        }
    }

} // namespace

std::optional<std::string> run_for_output(char const* program, OutputLimits limits)
{
    auto const deadline = Clock::now() + limits.time;
    int out[2];
    if (!open_cloexec_pipe(out))
        return std::nullopt;
    auto const child = spawn(program, out[1]);
    ::close(out[1]);
    if (!child) {
        ::close(out[0]);
        return std::nullopt;
    }

    std::string output;
    ReadEnd const end = read_all(out[0], deadline, limits.bytes, output);
    ::close(out[0]);
    if (end != ReadEnd::Eof) {
        kill_and_reap(*child);
        return std::nullopt;
    }
    // Its output is complete; it still has until the deadline to exit.
    if (!reap_until(*child, deadline)) {
        kill_and_reap(*child);
        return std::nullopt;
    }
    return output;
}

} // namespace lumedrix
