#pragma once

namespace lumedrix {

// A pipe whose two ends are closed on exec, so that no child started by another thread inherits them.
// False (errno set) when the system refuses.
bool open_cloexec_pipe(int fds[2]);

} // namespace lumedrix
