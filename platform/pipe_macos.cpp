#include "platform/pipe.h"

namespace lumedrix {

// Not compiled here (Linux build machines); macOS has no pipe2().
bool open_cloexec_pipe(int fds[2])
{
    return open_cloexec_pipe_with_fcntl(fds);
}

} // namespace lumedrix
