#include "platform/instance_lock.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace lumedrix {

std::expected<InstanceLock, InstanceLock::Error> InstanceLock::try_acquire(std::filesystem::path const& path)
{
    // Close-on-exec: a program this one starts (the relaunch after an update) must not inherit the lock.
    int const fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(Error { false, "cannot open " + path.string() + ": " + std::strerror(errno) });
    int result = 0;
    do
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        int const cause = errno;
        ::close(fd);
        if (cause == EWOULDBLOCK)
            return std::unexpected(Error { true, "another process holds " + path.string() });
        return std::unexpected(Error { false, "cannot lock " + path.string() + ": " + std::strerror(cause) });
    }
    return InstanceLock(fd);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock()
{
    // Closing the last descriptor of the open file lets go of the lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace lumedrix
