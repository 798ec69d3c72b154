#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace lumedrix;

namespace {

struct TempDir {
    std::filesystem::path path;
    TempDir()
    {
        char pattern[] = "/tmp/lumedrix-lock-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A child process that takes the lock, says so, and waits to be killed.
pid_t holder(std::filesystem::path const& file)
{
    int ready[2];
    if (::pipe(ready) != 0)
        return -1;
    pid_t const pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        auto lock = InstanceLock::try_acquire(file);
        char const answer = lock ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    bool const taken = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
    ::close(ready[0]);
    if (!taken) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

} // namespace

// One holder at a time; the kernel lets go when the holder ends, even by SIGKILL, and a lock file that a dead
// holder left behind (with whatever in it) never counts.
TEST(InstanceLock, OneHolderAtATimeAndADeadHolderHoldsNothing)
{
    TempDir dir;
    auto const file = dir.path / "lumedrix.lock";

    {
        auto first = InstanceLock::try_acquire(file);
        ASSERT_TRUE(first) << first.error().message;
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        auto second = InstanceLock::try_acquire(file);
        ASSERT_FALSE(second);
        EXPECT_TRUE(second.error().held);
    }
    // Released with its holder object.
    EXPECT_TRUE(InstanceLock::try_acquire(file));

    pid_t const pid = holder(file);
    ASSERT_GT(pid, 0);
    auto while_alive = InstanceLock::try_acquire(file);
    ASSERT_FALSE(while_alive);
    EXPECT_TRUE(while_alive.error().held);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto after_kill = InstanceLock::try_acquire(file);
    EXPECT_TRUE(after_kill) << after_kill.error().message;

    // A file an older version left, naming a process id that may well be alive in some other namespace.
    auto const left = dir.path / "left.lock";
    std::ofstream(left) << "1\nlumedrix\nsomehost\n";
    EXPECT_TRUE(InstanceLock::try_acquire(left));
}

TEST(InstanceLock, AFolderThatCannotHoldTheFileIsAnErrorNotAHolder)
{
    auto missing = InstanceLock::try_acquire("/nonexistent-lumedrix-dir/lumedrix.lock");
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().held);
    EXPECT_NE(missing.error().message.find("/nonexistent-lumedrix-dir/lumedrix.lock"), std::string::npos);
}
