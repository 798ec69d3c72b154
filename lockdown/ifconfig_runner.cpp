#include "lockdown/ifconfig_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

extern char** environ;

namespace lumedrix {

namespace {

    bool make_pipe(int fds[2])
    {
#ifdef __linux__
        return ::pipe2(fds, O_CLOEXEC) == 0;
#else
        // No pipe2 on macOS; a child forked by another thread in between could inherit the ends.
        if (::pipe(fds) != 0)
            return false;
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
        return true;
#endif
    }

    class SpawnIfconfigRunner final : public IfconfigRunner {
    public:
        std::optional<std::string> run() override
        {
            int out[2];
            if (!make_pipe(out))
                return std::nullopt;

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

            char program[] = "ifconfig";
            char* argv[] = { program, nullptr };
            pid_t child = 0;
            int const spawned = ::posix_spawnp(&child, program, &actions, nullptr, argv, environ);
            posix_spawn_file_actions_destroy(&actions);
            ::close(out[1]);
            if (spawned != 0) {
                ::close(out[0]);
                return std::nullopt;
            }

            std::string output;
            std::array<char, 4096> chunk;
            for (;;) {
                ssize_t const n = ::read(out[0], chunk.data(), chunk.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                output.append(chunk.data(), static_cast<std::size_t>(n));
            }
            ::close(out[0]);
            int status = 0;
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
            return output;
        }
    };

} // namespace

std::shared_ptr<IfconfigRunner> system_ifconfig_runner()
{
    static auto const runner = std::make_shared<SpawnIfconfigRunner>();
    return runner;
}

} // namespace lumedrix
