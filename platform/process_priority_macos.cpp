#include "platform/process_priority.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace lumedrix {

// Not compiled here (Linux build machines). On macOS the priority belongs to the process, threads
// started later included, so there is one change to make; the answer counts it as one thread.
std::expected<int, std::string> lower_process_priority(std::int64_t pid, int nice)
{
    if (pid <= 0)
        return std::unexpected("no process " + std::to_string(pid));
    if (nice < 1 || nice > 19)
        return std::unexpected("nice " + std::to_string(nice) + " is not between 1 and 19");
    errno = 0;
    int const current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    if (current == -1 && errno != 0)
        return std::unexpected("cannot read the priority of process " + std::to_string(pid) + ": " + std::strerror(errno));
    if (current >= nice)
        return 0;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) != 0)
        return std::unexpected("cannot lower the priority of process " + std::to_string(pid) + ": " + std::strerror(errno));
    return 1;
}

} // namespace lumedrix
