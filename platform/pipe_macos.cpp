#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumedrix {

// Not compiled here (Linux build machines). macOS has no pipe2: a child forked by another thread
// between pipe() and fcntl() could inherit the ends.
bool open_cloexec_pipe(int fds[2])
{
    if (::pipe(fds) != 0)
        return false;
    if (::fcntl(fds[0], F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fds[1], F_SETFD, FD_CLOEXEC) != 0) {
        int const error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = error;
        return false;
    }
    return true;
}

} // namespace lumedrix
