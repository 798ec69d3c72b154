// macOS backend of the process snapshot.
//
// NOT COMPILED: the Linux build machines cannot build this file, and it has never been compiled or
// run. It is written against the SDK's <libproc.h> and <sys/proc_info.h> and against xnu's
// bsd/kern/proc_info.c; build and try it on a Mac before trusting it.
//
// Whose processes we can read: proc_name() asks for PROC_PIDTBSDINFO, which the kernel gives only
// for processes of the same user (root excepted), so for root daemons and anything started with
// sudo it fails with EPERM. PROC_PIDPATHINFO (proc_pidpath) and PROC_PIDT_SHORTBSDINFO are on the
// kernel's list of flavours without that check, so the name falls back to them.

#include "platform/process_snapshot.h"

#include <libproc.h>
#include <sys/param.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string.h>

namespace lumedrix {

namespace {

    // p_name, what proc_name() reports: the executable's file name cut at 2 * MAXCOMLEN bytes.
    constexpr std::size_t name_limit = 2 * MAXCOMLEN;

    std::optional<std::string> name_from_bsdinfo(Pid pid)
    {
        char name[name_limit + 1] = {};
        int const n = proc_name(pid, name, sizeof name);
        if (n <= 0)
            return std::nullopt;
        return std::string(name, ::strnlen(name, name_limit));
    }

    // The same p_name, derived from the executable's path: the file name, cut as the kernel cuts it.
    std::optional<std::string> name_from_path(Pid pid)
    {
        char path[PROC_PIDPATHINFO_MAXSIZE] = {};
        int const n = proc_pidpath(pid, path, sizeof path);
        if (n <= 0)
            return std::nullopt;
        std::string_view const full(path, ::strnlen(path, sizeof path));
        auto const slash = full.rfind('/');
        std::string_view const file = slash == std::string_view::npos ? full : full.substr(slash + 1);
        if (file.empty())
            return std::nullopt;
        return std::string(file.substr(0, name_limit));
    }

    std::optional<proc_bsdshortinfo> read_short_info(Pid pid)
    {
        proc_bsdshortinfo info {};
        int const size = static_cast<int>(PROC_PIDT_SHORTBSDINFO_SIZE);
        if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, size) != size)
            return std::nullopt;
        return info;
    }

    // Last resort (a zombie has no path): p_comm, at most MAXCOMLEN - 1 bytes.
    std::optional<std::string> name_from_short_info(Pid pid)
    {
        auto const info = read_short_info(pid);
        if (!info)
            return std::nullopt;
        std::size_t const n = ::strnlen(info->pbsi_comm, sizeof info->pbsi_comm);
        if (n == 0)
            return std::nullopt;
        return std::string(info->pbsi_comm, n);
    }

    // Each way in turn; ESRCH means the process has gone, and the others would only say so again.
    std::optional<std::string> read_process_name(Pid pid)
    {
        using Reader = std::optional<std::string> (*)(Pid);
        constexpr Reader readers[] = { name_from_bsdinfo, name_from_path, name_from_short_info };
        for (Reader const reader : readers) {
            errno = 0;
            if (auto name = reader(pid))
                return replace_invalid_utf8(*name);
            if (errno == ESRCH)
                return std::nullopt;
        }
        return std::nullopt;
    }

    class LibprocProcessSource final : public ProcessSnapshotSource {
    public:
        std::expected<std::vector<ProcessEntry>, std::string> snapshot() override
        {
            std::vector<ProcessEntry> processes;
            // The list may grow between sizing and filling: leave room and retry when it is full.
            // proc_listallpids() counts pids, not bytes, in its answer; its size argument is in bytes.
            // There is always at least one process (this one): no pid at all is a failure.
            std::vector<pid_t> pids;
            for (int attempt = 0; attempt < 4; ++attempt) {
                int const count = proc_listallpids(nullptr, 0);
                if (count <= 0)
                    return std::unexpected("proc_listallpids failed: " + std::string(std::strerror(errno)));
                pids.resize(static_cast<std::size_t>(count) + 64);
                int const filled
                    = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
                if (filled <= 0)
                    return std::unexpected("proc_listallpids failed: " + std::string(std::strerror(errno)));
                if (static_cast<std::size_t>(filled) < pids.size()) {
                    pids.resize(static_cast<std::size_t>(filled));
                    break;
                }
            }
            processes.reserve(pids.size());
            for (pid_t const pid : pids) {
                if (pid <= 0)
                    continue;
                auto name = read_process_name(pid);
                if (name) // gone meanwhile
                    processes.push_back({ pid, std::move(*name) });
            }
            return processes;
        }

        std::optional<Pid> parent_of(Pid pid) override
        {
            auto const info = read_short_info(pid);
            if (!info)
                return std::nullopt;
            return static_cast<Pid>(info->pbsi_ppid);
        }

        Pid self_pid() const override { return static_cast<Pid>(::getpid()); }
    };

    // macOS has no pidfd: the name is checked again just before kill(), which narrows the window
    // for a reused pid but cannot close it. Another user's process is listed, but kill() refuses
    // it with EPERM unless we run as root, and that is reported as not killed.
    class KillSignaller final : public ProcessSignaller {
    public:
        bool kill_if_unchanged(ProcessEntry const& process) override
        {
            if (process.pid <= 1 || read_process_name(process.pid) != process.name)
                return false;
            return ::kill(process.pid, SIGKILL) == 0;
        }
    };

} // namespace

std::shared_ptr<ProcessSnapshotSource> system_process_source()
{
    static auto const source = std::make_shared<LibprocProcessSource>();
    return source;
}

std::shared_ptr<ProcessSignaller> system_process_signaller()
{
    static auto const signaller = std::make_shared<KillSignaller>();
    return signaller;
}

} // namespace lumedrix
