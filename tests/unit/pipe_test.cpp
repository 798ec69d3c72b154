#include "platform/pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace lumedrix {
namespace {

    // Both ways of making the pipe, the one this platform uses and the pipe() + fcntl() one of
    // systems without pipe2(), which only macOS uses but any POSIX system can run.
    TEST(CloexecPipe, BothEndsAreClosedOnExecAndCarryBytes)
    {
        struct Case {
            char const* name;
            bool (*open)(int[2]);
        };
        Case const cases[] = {
            { "open_cloexec_pipe", open_cloexec_pipe },
            { "open_cloexec_pipe_with_fcntl", open_cloexec_pipe_with_fcntl },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            int fds[2] = { -1, -1 };
            ASSERT_TRUE(c.open(fds));
            for (int fd : fds)
                EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
            char const sent = 'x';
            char received = 0;
            EXPECT_EQ(::write(fds[1], &sent, 1), 1);
            EXPECT_EQ(::read(fds[0], &received, 1), 1);
            EXPECT_EQ(received, sent);
            ::close(fds[0]);
            ::close(fds[1]);
        }
    }

} // namespace
} // namespace lumedrix
