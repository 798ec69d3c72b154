#include "platform/process_priority.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace lumedrix {

namespace {

    struct DirCloser {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };

    std::string failure(char const* what, std::int64_t id, int error)
    {
        return std::string(what) + ' ' + std::to_string(id) + ": " + std::strerror(error);
    }

} // namespace

std::expected<int, std::string> lower_process_priority(std::int64_t pid, int nice)
{
    if (pid <= 0)
        return std::unexpected("no process " + std::to_string(pid));
    if (nice < 1 || nice > 19)
        return std::unexpected("nice " + std::to_string(nice) + " is not between 1 and 19");
    auto const tasks = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, DirCloser> dir(::opendir(tasks.c_str()));
    if (!dir)
        return std::unexpected(failure("cannot list the threads of process", pid, errno));
    int lowered = 0;
    while (auto const* entry = ::readdir(dir.get())) {
        std::string_view const name = entry->d_name;
        id_t tid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc {})
            continue;
        // getpriority answers -1 for a nice of -1: errno tells a failure apart.
        errno = 0;
        int const current = ::getpriority(PRIO_PROCESS, tid);
        if (current == -1 && errno != 0) {
            if (errno == ESRCH)
                continue;
            return std::unexpected(failure("cannot read the priority of thread", tid, errno));
        }
        if (current >= nice)
            continue;
        if (::setpriority(PRIO_PROCESS, tid, nice) != 0) {
            if (errno == ESRCH)
                continue;
            return std::unexpected(failure("cannot lower the priority of thread", tid, errno));
        }
        ++lowered;
    }
    return lowered;
}

} // namespace lumedrix
