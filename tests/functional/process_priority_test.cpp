// Lowering another process's priority, against real children of the test: their threads, read back from
// the system, and a process that has ended.

#include "platform/process_priority.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace lumedrix {
namespace {

    // Reads `count` bytes from `fd`, waiting at most ten seconds for each.
    bool read_bytes(int fd, int count)
    {
        for (int i = 0; i < count; ++i) {
            pollfd ready { fd, POLLIN, 0 };
            char byte = 0;
            if (::poll(&ready, 1, 10000) != 1 || ::read(fd, &byte, 1) != 1)
                return false;
        }
        return true;
    }

    // A child of the test: its main thread at the normal priority and one more thread for each nice given,
    // which sets its own nice before it says it is ready. start_thread starts another, which keeps the nice
    // it takes from the main thread or sets the one given; with `churn` a thread starts and ends over and
    // over. It ends when the test closes its pipe, is killed, or after two minutes.
    class ThreadedChild {
    public:
        explicit ThreadedChild(std::vector<int> const& nices, bool churn = false)
        {
            int commands[2];
            int ready[2];
            if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0)
                throw std::runtime_error("pipe2 failed");
            m_pid = ::fork();
            if (m_pid < 0)
                throw std::runtime_error("fork failed");
            if (m_pid == 0) {
                ::close(commands[1]);
                ::close(ready[0]);
                ::alarm(120);
                s_ready = ready[1];
                for (int nice : nices)
                    start(nice);
                if (churn)
                    start(churning);
                char byte = 0;
                while (::read(commands[0], &byte, 1) == 1)
                    start(int(byte) - 1);
                ::_exit(0);
            }
            ::close(commands[0]);
            ::close(ready[1]);
            m_commands = commands[1];
            m_ready = ready[0];
            if (!read_bytes(m_ready, int(nices.size()) + (churn ? 1 : 0)))
                throw std::runtime_error("the child's threads did not start");
        }
        ~ThreadedChild()
        {
            end();
            ::close(m_ready);
        }
        ThreadedChild(ThreadedChild const&) = delete;
        ThreadedChild& operator=(ThreadedChild const&) = delete;

        pid_t pid() const { return m_pid; }

        // Starts one more thread: at the nice of the child's main thread, or at `nice`.
        bool start_thread(int nice = inherited)
        {
            char const byte = char(nice + 1);
            return ::write(m_commands, &byte, 1) == 1 && read_bytes(m_ready, 1);
        }

        // Each thread's nice, by thread id, as the system reports it.
        std::map<pid_t, int> nices() const
        {
            std::map<pid_t, int> out;
            std::error_code failed;
            for (auto const& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(m_pid) + "/task", failed)) {
                pid_t const tid = std::stoi(entry.path().filename().string());
                errno = 0;
                int const nice = ::getpriority(PRIO_PROCESS, id_t(tid));
                if (errno == 0)
                    out[tid] = nice;
            }
            return out;
        }

        void end()
        {
            if (m_pid <= 0)
                return;
            ::close(m_commands);
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
            m_pid = -m_pid;
        }

    private:
        static constexpr int inherited = -1;
        // Not a nice: a thread that starts a short-lived thread, joins it, and again.
        static constexpr int churning = -100;

        // In the child.
        static void start(int nice)
        {
            pthread_t thread;
            ::pthread_create(&thread, nullptr, run, reinterpret_cast<void*>(std::intptr_t(nice)));
        }
        static void* run(void* argument)
        {
            int const nice = int(reinterpret_cast<std::intptr_t>(argument));
            if (nice == churning) {
                ::write(s_ready, "r", 1);
                for (;;) {
                    pthread_t brief;
                    if (::pthread_create(&brief, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
                        ::pthread_join(brief, nullptr);
                }
            }
            if (nice != inherited)
                ::setpriority(PRIO_PROCESS, id_t(::gettid()), nice);
            ::write(s_ready, "r", 1);
            for (;;)
                ::pause();
        }

        static inline int s_ready = -1;
        pid_t m_pid = 0;
        int m_commands = -1;
        int m_ready = -1;
    };

    struct Case {
        char const* name;
        int target;
        // The nices of the child's threads beside its main thread (at 0).
        std::vector<int> threads;
    };

    TEST(LowerProcessPriority, LowersEachThreadBelowTheTargetAndNoOtherAndNewThreadsTakeIt)
    {
        Case const cases[] = {
            { "every thread at the normal priority", 10, { 0, 0, 0 } },
            { "threads already at the target or lower are left", 5, { 0, 5, 12, 19 } },
            { "threads between the normal priority and the target", 10, { 3, 9, 0 } },
        };
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            ThreadedChild child(c.threads);
            auto const before = child.nices();
            ASSERT_EQ(before.size(), c.threads.size() + 1);
            int below = 0;
            for (auto const& [tid, nice] : before)
                below += nice < c.target ? 1 : 0;

            EXPECT_EQ(lower_process_priority(child.pid(), c.target), below);
            for (auto const& [tid, nice] : child.nices())
                EXPECT_EQ(nice, std::max(before.at(tid), c.target)) << "thread " << tid;
            EXPECT_EQ(lower_process_priority(child.pid(), c.target), 0);

            // Started by the main thread, now at the target: it takes the target from its creator.
            ASSERT_TRUE(child.start_thread());
            EXPECT_EQ(lower_process_priority(child.pid(), c.target), 0);
            EXPECT_EQ(child.nices().size(), before.size() + 1);
        }
    }

    TEST(LowerProcessPriority, TheNextCallLowersAThreadThatPutItselfBackAtTheNormalPriority)
    {
        // As the engine may do for a thread it starts, where the system lets it.
        ThreadedChild child({ 0 });
        ASSERT_EQ(lower_process_priority(child.pid(), 7), 2);
        ASSERT_TRUE(child.start_thread(0));
        int at_normal = 0;
        for (auto const& [tid, nice] : child.nices())
            at_normal += nice == 0 ? 1 : 0;
        if (at_normal == 0)
            GTEST_SKIP() << "only a privileged user may raise a thread's priority back";
        EXPECT_EQ(at_normal, 1);
        EXPECT_EQ(lower_process_priority(child.pid(), 7), 1);
        for (auto const& [tid, nice] : child.nices())
            EXPECT_EQ(nice, 7) << "thread " << tid;
    }

    TEST(LowerProcessPriority, ThreadsThatEndMeanwhileAreNoError)
    {
        ThreadedChild child({}, true);
        for (int i = 0; i < 2000; ++i) {
            auto const lowered = lower_process_priority(child.pid(), 4);
            ASSERT_TRUE(lowered.has_value()) << "call " << i << ": " << lowered.error();
        }
    }

    TEST(LowerProcessPriority, AnEndedProcessOrBadArgumentsAreErrorsThatChangeNothing)
    {
        ThreadedChild ended({ 0 });
        pid_t const gone = ended.pid();
        ended.end();
        errno = 0;
        int const own = ::getpriority(PRIO_PROCESS, 0);
        struct Bad {
            std::int64_t pid;
            int nice;
            char const* says;
        };
        Bad const cases[] = {
            { gone, 10, "cannot list the threads of process" },
            { 0, 10, "no process 0" },
            { -1, 10, "no process -1" },
            { ::getpid(), 0, "nice 0 is not between 1 and 19" },
            { ::getpid(), 20, "nice 20 is not between 1 and 19" },
        };
        for (auto const& c : cases) {
            auto const result = lower_process_priority(c.pid, c.nice);
            ASSERT_FALSE(result.has_value()) << c.pid << " at " << c.nice;
            EXPECT_NE(result.error().find(c.says), std::string::npos) << result.error();
        }
        EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own);
    }

} // namespace
} // namespace lumedrix
