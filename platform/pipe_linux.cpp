#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace lumedrix {

bool open_cloexec_pipe(int fds[2])
{
    return ::pipe2(fds, O_CLOEXEC) == 0;
}

} // namespace lumedrix
