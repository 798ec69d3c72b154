#pragma once

// Real processes with chosen names for the functional tests: copies of /bin/sleep in a
// temporary directory, each killed and reaped by its owner.

#include "platform/process_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lumedrix::testing {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumedrix-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(TempDir const&) = delete;
    TempDir& operator=(TempDir const&) = delete;
    std::filesystem::path const& path() const { return m_path; }

    // Writes an executable file.
    std::filesystem::path write_executable(std::string const& name, std::string const& content) const
    {
        auto const file = m_path / name;
        std::ofstream(file, std::ios::binary) << content;
        std::filesystem::permissions(file, std::filesystem::perms::owner_all);
        return file;
    }

private:
    std::filesystem::path m_path;
};

// Polls until `done` holds or ten seconds pass; the result is whether it held.
template<typename Predicate> bool eventually(Predicate done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// How a test process relates to the test. The client never touches its own descendants, so
// a stand-in for another program must not be one: it is started through a shell that exits at
// once, and the system re-parents it.
enum class Parentage {
    Detached,
    Child,
};

// A copy of sleep running under `name`; killed when it goes out of scope (and reaped, when it
// is our child).
class NamedProcess {
public:
    // `argv0` replaces the program's path as argv[0] (children only).
    NamedProcess(TempDir const& dir, std::string const& name, Parentage parentage = Parentage::Detached,
        std::optional<std::string> argv0 = std::nullopt)
        : m_parentage(parentage)
    {
        auto const path = dir.path() / name;
        if (!std::filesystem::exists(path))
            std::filesystem::copy_file("/bin/sleep", path);
        std::string program = path.string();
        m_pid = parentage == Parentage::Child ? spawn_child(program, argv0.value_or(program))
                                              : spawn_detached(program);
        m_pidfd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        if (m_pidfd < 0)
            throw std::runtime_error("pidfd_open failed");
        // The kernel lets the spawner run on before exec has renamed the new process, so a
        // snapshot taken at once could still see the spawner's name.
        std::string const renamed = name.substr(0, 15);
        if (!eventually([&] { return comm_of(m_pid) == renamed; }))
            throw std::runtime_error("process never took its name: " + name);
    }
    ~NamedProcess()
    {
        ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
        if (m_parentage == Parentage::Child && !m_reaped) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) { }
        }
        // A detached process lingers as a zombie until its new parent reaps it (here up to a
        // few seconds): tests give their processes names no other test uses.
        ended();
        ::close(m_pidfd);
    }
    NamedProcess(NamedProcess const&) = delete;
    NamedProcess& operator=(NamedProcess const&) = delete;

    pid_t pid() const { return m_pid; }

    // Whether the process has ended (a zombie counts as ended), waiting up to ten seconds.
    bool ended() const
    {
        pollfd watch { m_pidfd, POLLIN, 0 };
        return ::poll(&watch, 1, 10000) == 1;
    }
    bool running() const
    {
        pollfd watch { m_pidfd, POLLIN, 0 };
        return ::poll(&watch, 1, 0) == 0;
    }
    // For a child: waits for it and gives its termination signal, or nothing when it ended otherwise.
    std::optional<int> reap()
    {
        int status = 0;
        pid_t result = 0;
        while ((result = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) { }
        m_reaped = true;
        if (result > 0 && WIFSIGNALED(status))
            return WTERMSIG(status);
        return std::nullopt;
    }

private:
    static pid_t spawn_child(std::string program, std::string argv0)
    {
        std::string seconds = "600";
        char* argv[] = { argv0.data(), seconds.data(), nullptr };
        // Not the test's own output: a test that dies must not leave a child holding its pipes.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int const error = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0)
            throw std::runtime_error("posix_spawn failed: " + std::to_string(error));
        return pid;
    }

    static pid_t spawn_detached(std::string program)
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        std::string shell = "/bin/sh", flag = "-c";
        std::string script = "\"$0\" 600 >/dev/null 2>&1 </dev/null & echo $!";
        char* argv[] = { shell.data(), flag.data(), script.data(), program.data(), nullptr };
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        pid_t shell_pid = 0;
        int const error = ::posix_spawn(&shell_pid, "/bin/sh", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        std::string text;
        char buffer[32];
        for (ssize_t n; error == 0 && (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (error != 0)
            throw std::runtime_error("posix_spawn failed: " + std::to_string(error));
        // Once the shell has been reaped its child belongs to another parent.
        int status = 0;
        while (::waitpid(shell_pid, &status, 0) < 0 && errno == EINTR) { }
        pid_t const pid = std::atoi(text.c_str());
        if (pid <= 1)
            throw std::runtime_error("no pid from the shell");
        return pid;
    }

    static std::string comm_of(pid_t pid)
    {
        std::ifstream file("/proc/" + std::to_string(pid) + "/comm", std::ios::binary);
        std::string name;
        std::getline(file, name);
        return name;
    }

    Parentage m_parentage;
    pid_t m_pid = -1;
    int m_pidfd = -1;
    bool m_reaped = false;
};

// Tests that start processes named like remote-access tools, or that run the kill command
// (which ends every such process), hold this lock so that parallel test processes do not
// kill each other's processes.
class RemoteAccessNamesLock {
public:
    RemoteAccessNamesLock()
        : m_fd(::open("/tmp/lumedrix-remote-access-names.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666))
    {
        if (m_fd >= 0)
            ::flock(m_fd, LOCK_EX);
    }
    ~RemoteAccessNamesLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RemoteAccessNamesLock(RemoteAccessNamesLock const&) = delete;
    RemoteAccessNamesLock& operator=(RemoteAccessNamesLock const&) = delete;

private:
    int m_fd;
};

// The system's processes cut down to those a test has started and allowed: commands that kill run
// over this source, so that a test never signals a process it did not start (an xrdp or TeamViewer
// session of whoever runs the tests, say). Names, parents and signals stay the system's own.
class OwnProcessesOnly final : public ProcessSnapshotSource {
public:
    void allow(NamedProcess const& process)
    {
        std::lock_guard lock(m_mutex);
        m_allowed.insert(process.pid());
    }

    std::expected<std::vector<ProcessEntry>, std::string> snapshot() override
    {
        auto all = m_system->snapshot();
        if (!all)
            return all;
        std::lock_guard lock(m_mutex);
        std::erase_if(*all, [&](ProcessEntry const& process) { return !m_allowed.contains(process.pid); });
        return all;
    }
    std::optional<Pid> parent_of(Pid pid) override { return m_system->parent_of(pid); }
    Pid self_pid() const override { return m_system->self_pid(); }

private:
    std::shared_ptr<ProcessSnapshotSource> m_system = system_process_source();
    std::mutex m_mutex;
    std::set<Pid> m_allowed;
};

// Sets PATH for the scope of a test and puts the old value back.
class ScopedPath {
public:
    explicit ScopedPath(std::string const& value)
    {
        if (char const* old = std::getenv("PATH"))
            m_old = old;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~ScopedPath()
    {
        if (m_old)
            ::setenv("PATH", m_old->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    ScopedPath(ScopedPath const&) = delete;
    ScopedPath& operator=(ScopedPath const&) = delete;

private:
    std::optional<std::string> m_old;
};

} // namespace lumedrix::testing
