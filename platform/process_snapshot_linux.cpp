#include "platform/process_snapshot.h"

#include "platform/process_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstring>

namespace lumedrix {

namespace {

    // The kernel cuts comm at TASK_COMM_LEN - 1 bytes; a name of exactly this length may be cut.
    constexpr std::size_t comm_limit = 15;

    class FileDescriptor {
    public:
        explicit FileDescriptor(int fd = -1)
            : m_fd(fd)
        {
        }
        FileDescriptor(FileDescriptor const&) = delete;
        FileDescriptor& operator=(FileDescriptor const&) = delete;
        ~FileDescriptor()
        {
            if (m_fd >= 0)
                ::close(m_fd);
        }
        int get() const { return m_fd; }
        bool valid() const { return m_fd >= 0; }

    private:
        int m_fd;
    };

    // "<pid>/<leaf>" relative to an open /proc, built without allocation.
    class ProcPath {
    public:
        ProcPath(std::string_view pid, std::string_view leaf)
        {
            std::size_t const n = std::min(pid.size(), m_buffer.size() - 16);
            std::memcpy(m_buffer.data(), pid.data(), n);
            m_buffer[n] = '/';
            std::memcpy(m_buffer.data() + n + 1, leaf.data(), leaf.size());
            m_buffer[n + 1 + leaf.size()] = '\0';
        }
        char const* c_str() const { return m_buffer.data(); }

    private:
        std::array<char, 40> m_buffer {};
    };

    bool vanished(int error)
    {
        return error == ENOENT || error == ESRCH;
    }

    enum class ReadStatus { Ok, Gone, Failed };

    constexpr std::size_t proc_read_chunk = 512;

    // How much of a file a caller needs. Every read() is a syscall, and a scan reads a file or
    // two per process: stop as soon as what is needed is there.
    enum class ReadUntil {
        End,
        FirstChunk, // comm: the kernel hands it over whole in the first read
        FirstNul, // cmdline: argv[0] only
    };

    // Reads up to `limit` bytes of a small /proc file. A process that exits while we read makes
    // open or read fail with ENOENT/ESRCH: that is reported as Gone.
    ReadStatus read_proc_file(int proc_fd, std::string_view pid, std::string_view leaf, std::string& out,
        std::size_t limit, ReadUntil until = ReadUntil::End)
    {
        out.clear();
        FileDescriptor fd(::openat(proc_fd, ProcPath(pid, leaf).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!fd.valid())
            return vanished(errno) ? ReadStatus::Gone : ReadStatus::Failed;
        std::array<char, proc_read_chunk> chunk;
        while (out.size() < limit) {
            ssize_t const n = ::read(fd.get(), chunk.data(), std::min(chunk.size(), limit - out.size()));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return vanished(errno) ? ReadStatus::Gone : ReadStatus::Failed;
            }
            if (n == 0)
                break;
            out.append(chunk.data(), static_cast<std::size_t>(n));
            if (until == ReadUntil::FirstChunk)
                break;
            if (until == ReadUntil::FirstNul
                && std::memchr(chunk.data(), '\0', static_cast<std::size_t>(n)) != nullptr)
                break;
        }
        return ReadStatus::Ok;
    }

    // comm may have been cut at 15 bytes: the command line, and only when it does not tell, the
    // executable's link, may hold the full name.
    ReadStatus read_long_name(int proc_fd, std::string_view pid, std::string& name)
    {
        std::string cmdline;
        std::optional<CommandLine> line;
        // argv[0] only; 4 KiB covers any real path.
        switch (read_proc_file(proc_fd, pid, "cmdline", cmdline, 4096, ReadUntil::FirstNul)) {
        case ReadStatus::Gone:
            return ReadStatus::Gone;
        case ReadStatus::Failed:
            break;
        case ReadStatus::Ok:
            // A short read is the whole file; a full one may have been cut after argv[0].
            line = CommandLine { cmdline, cmdline.size() % proc_read_chunk != 0 };
            if (auto const from_cmdline = long_name_from_cmdline(name, *line)) {
                name.assign(*from_cmdline);
                return ReadStatus::Ok;
            }
            break;
        }

        std::array<char, 4096> target;
        ssize_t const n = ::readlinkat(proc_fd, ProcPath(pid, "exe").c_str(), target.data(), target.size());
        if (n < 0 && vanished(errno))
            return ReadStatus::Gone;
        std::optional<std::string_view> exe;
        if (n >= 0)
            exe = std::string_view(target.data(), static_cast<std::size_t>(n));
        name = resolve_long_name(name, line, exe);
        return ReadStatus::Ok;
    }

    // The process's short name as raw bytes, or nothing when it has gone or cannot be read.
    std::optional<std::string> read_raw_name(int proc_fd, std::string_view pid)
    {
        std::string name;
        if (read_proc_file(proc_fd, pid, "comm", name, 64, ReadUntil::FirstChunk) != ReadStatus::Ok)
            return std::nullopt;
        if (!name.empty() && name.back() == '\n')
            name.pop_back();
        if (name.size() == comm_limit && read_long_name(proc_fd, pid, name) == ReadStatus::Gone)
            return std::nullopt;
        return name;
    }

    std::optional<Pid> parse_pid(std::string_view text)
    {
        Pid pid = 0;
        auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
        if (error != std::errc() || end != text.data() + text.size() || pid <= 0)
            return std::nullopt;
        return pid;
    }

    struct PidText {
        std::array<char, 16> buffer {};
        std::size_t size = 0;
        explicit PidText(Pid pid)
        {
            size = static_cast<std::size_t>(
                std::to_chars(buffer.data(), buffer.data() + buffer.size(), pid).ptr - buffer.data());
        }
        std::string_view view() const { return { buffer.data(), size }; }
    };

    FileDescriptor open_proc()
    {
        return FileDescriptor(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }

    std::optional<std::string> read_process_name(Pid pid)
    {
        FileDescriptor proc(open_proc());
        if (!proc.valid())
            return std::nullopt;
        auto raw = read_raw_name(proc.get(), PidText(pid).view());
        if (!raw)
            return std::nullopt;
        return replace_invalid_utf8(*raw);
    }

    // The fixed head of a struct linux_dirent64; the NUL-terminated name follows it.
    struct LinuxDirent64Head {
        ino64_t d_ino;
        off64_t d_off;
        unsigned short d_reclen;
        unsigned char d_type;
    };
    constexpr std::size_t dirent_name_offset = offsetof(LinuxDirent64Head, d_type) + 1;

    class ProcfsProcessSource final : public ProcessSnapshotSource {
    public:
        std::expected<std::vector<ProcessEntry>, std::string> snapshot() override
        {
            std::vector<ProcessEntry> processes;
            FileDescriptor proc(open_proc());
            if (!proc.valid())
                return std::unexpected("cannot open /proc: " + std::string(std::strerror(errno)));
            processes.reserve(512);
            // getdents64 straight into a large buffer: one call lists a few hundred processes.
            alignas(LinuxDirent64Head) std::array<char, 32768> buffer;
            for (;;) {
                long const n = ::syscall(SYS_getdents64, proc.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return std::unexpected("cannot read /proc: " + std::string(std::strerror(errno)));
                if (n == 0)
                    break;
                for (long offset = 0; offset < n;) {
                    char const* record = buffer.data() + offset;
                    unsigned short length = 0;
                    std::memcpy(&length, record + offsetof(LinuxDirent64Head, d_reclen), sizeof length);
                    offset += length;
                    std::string_view const pid_text(record + dirent_name_offset);
                    if (pid_text.empty() || pid_text[0] < '1' || pid_text[0] > '9')
                        continue;
                    auto const pid = parse_pid(pid_text);
                    if (!pid)
                        continue;
                    auto raw = read_raw_name(proc.get(), pid_text);
                    if (!raw)
                        continue;
                    processes.push_back({ *pid, replace_invalid_utf8(*raw) });
                }
            }
            return processes;
        }

        std::optional<Pid> parent_of(Pid pid) override
        {
            FileDescriptor proc(open_proc());
            if (!proc.valid())
                return std::nullopt;
            std::string stat;
            if (read_proc_file(proc.get(), PidText(pid).view(), "stat", stat, 1024) != ReadStatus::Ok)
                return std::nullopt;
            // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so cut at the last ')'.
            auto const close = stat.rfind(')');
            if (close == std::string::npos || close + 4 >= stat.size())
                return std::nullopt;
            std::string_view rest = std::string_view(stat).substr(close + 4);
            rest = rest.substr(0, rest.find(' '));
            Pid parent = 0;
            auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
            if (error != std::errc() || end != rest.data() + rest.size())
                return std::nullopt;
            return parent;
        }

        Pid self_pid() const override { return static_cast<Pid>(::getpid()); }
    };

    class PidfdSignaller final : public ProcessSignaller {
    public:
        bool kill_if_unchanged(ProcessEntry const& process) override
        {
            if (process.pid <= 1)
                return false;
            // The pidfd pins the process: if it has exited (and its pid been reused) by the time we
            // signal, pidfd_send_signal fails instead of reaching the newcomer.
            FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
            if (!pidfd.valid()) {
                if (errno != ENOSYS)
                    return false;
                // Kernels before 5.3: re-check the name and use kill(); a small window remains.
                if (read_process_name(process.pid) != process.name)
                    return false;
                return ::kill(process.pid, SIGKILL) == 0;
            }
            if (read_process_name(process.pid) != process.name)
                return false;
            return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
        }
    };

} // namespace

std::shared_ptr<ProcessSnapshotSource> system_process_source()
{
    static auto const source = std::make_shared<ProcfsProcessSource>();
    return source;
}

std::shared_ptr<ProcessSignaller> system_process_signaller()
{
    static auto const signaller = std::make_shared<PidfdSignaller>();
    return signaller;
}

} // namespace lumedrix
