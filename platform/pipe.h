#pragma once

namespace lumedrix {

// A pipe whose two ends are closed on exec, so that no child started by another thread inherits them.
// False (errno set) when the system refuses.
bool open_cloexec_pipe(int fds[2]);

// The same from pipe() and fcntl(), for systems without pipe2() (macOS). Plain POSIX, so it is built
// and tested everywhere; a child forked by another thread between the two calls could inherit the ends.
bool open_cloexec_pipe_with_fcntl(int fds[2]);

} // namespace lumedrix
