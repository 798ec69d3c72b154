#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace lumedrix {

// An exclusive lock on a file, held for as long as this object lives (the process's life, for the program's
// single-instance lock). The kernel lets go of it when the holder ends, however it ends (SIGKILL, the memory
// killer) and in whichever process namespace it ran: a lock file that a dead process left behind never
// counts, and no process id is ever written or compared.
class InstanceLock {
public:
    struct Error {
        // Another living process holds it.
        bool held;
        std::string message;
    };

    // Creates the file (0600) when it is missing; never waits.
    static std::expected<InstanceLock, Error> try_acquire(std::filesystem::path const& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(InstanceLock const&) = delete;
    InstanceLock& operator=(InstanceLock const&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd)
        : m_fd(fd)
    {
    }

    int m_fd = -1;
};

} // namespace lumedrix
