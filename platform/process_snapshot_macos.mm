// macOS backend of the process snapshot. NOT COMPILED: this file cannot be built on the Linux
// build machines; it has been written against the libproc and signal(3) documentation only.

#include "platform/process_snapshot.h"

#include <libproc.h>
#include <sys/proc_info.h>
#include <unistd.h>

#include <csignal>

namespace lumedrix {

namespace {

    std::optional<std::string> read_process_name(Pid pid)
    {
        // proc_name gives the full p_name (up to 2 * MAXCOMLEN), not the 16-byte p_comm.
        char name[2 * MAXCOMLEN + 1] = {};
        int const n = proc_name(pid, name, sizeof name);
        if (n <= 0)
            return std::nullopt;
        return replace_invalid_utf8(std::string_view(name, static_cast<std::size_t>(n)));
    }

    class LibprocProcessSource final : public ProcessSnapshotSource {
    public:
        std::vector<ProcessEntry> snapshot() override
        {
            std::vector<ProcessEntry> processes;
            // The list may grow between sizing and filling: leave room and retry when it is full.
            std::vector<pid_t> pids;
            for (int attempt = 0; attempt < 4; ++attempt) {
                int const count = proc_listallpids(nullptr, 0);
                if (count <= 0)
                    return processes;
                pids.resize(static_cast<std::size_t>(count) + 64);
                int const filled
                    = proc_listallpids(pids.data(), static_cast<int>(pids.size() * sizeof(pid_t)));
                if (filled <= 0)
                    return processes;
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
                if (name) // gone meanwhile, or not ours to read
                    processes.push_back({ pid, std::move(*name) });
            }
            return processes;
        }

        std::optional<Pid> parent_of(Pid pid) override
        {
            proc_bsdshortinfo info {};
            if (proc_pidinfo(pid, PROC_PIDT_SHORTBSDINFO, 0, &info, PROC_PIDT_SHORTBSDINFO_SIZE)
                != PROC_PIDT_SHORTBSDINFO_SIZE)
                return std::nullopt;
            return static_cast<Pid>(info.pbsi_ppid);
        }

        Pid self_pid() const override { return static_cast<Pid>(::getpid()); }
    };

    // macOS has no pidfd: the name is checked again just before kill(), which narrows the window
    // for a reused pid but cannot close it.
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
