// scan_once over the system's processes against the floor of listing them: readdir of /proc
// and one openat + read of comm per process. When the machine has fewer than --processes
// processes (500 by default), copies of sleep are started for the run and ended after it;
// one in eight of them has a name longer than comm's 15 bytes, about the share of 15-byte
// comm values on our development machines, so the full-name path is paid as often as there.
//
// Besides the benchmarks, --print-floor and --print-snapshot list the processes once and
// exit, so that hyperfine can time them as whole commands next to `ps` (process_scan_peers.sh).

#include "lockdown/process_monitor.h"
#include "lockdown/text_case.h"
#include "platform/process_snapshot.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

using namespace lumedrix;

// A typical exam list; none of these run here, so every process is lower-cased and tested.
std::vector<std::string> const exam_list = { "TeamViewer", "AnyDesk", "Discord", "zoom.us", "Slack", "obs",
    "Skype", "Telegram", "WhatsApp", "Chrome Remote Desktop" };

// readdir + openat/read/close of comm per process, nothing else: what any scan must pay.
std::size_t floor_scan(bool print)
{
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr)
        return 0;
    int const proc_fd = ::dirfd(dir);
    std::size_t count = 0;
    std::array<char, 64> path;
    std::array<char, 64> comm;
    while (dirent const* entry = ::readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        std::size_t const length = std::strlen(entry->d_name);
        if (length + sizeof "/comm" > path.size())
            continue;
        std::memcpy(path.data(), entry->d_name, length);
        std::memcpy(path.data() + length, "/comm", sizeof "/comm");
        int const fd = ::openat(proc_fd, path.data(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        ssize_t const n = ::read(fd, comm.data(), comm.size());
        ::close(fd);
        if (n <= 0)
            continue;
        ++count;
        if (print)
            std::printf("%s %.*s", entry->d_name, static_cast<int>(n), comm.data());
        benchmark::DoNotOptimize(comm);
    }
    ::closedir(dir);
    return count;
}

// The benchmarks need a readable process list; without one there is nothing to time.
std::vector<ProcessEntry> system_snapshot()
{
    auto snapshot = system_process_source()->snapshot();
    if (!snapshot) {
        std::fprintf(stderr, "process_scan_bench: %s\n", snapshot.error().c_str());
        std::exit(1);
    }
    return std::move(*snapshot);
}

std::size_t process_count()
{
    return system_snapshot().size();
}

class Crowd {
public:
    explicit Crowd(std::size_t wanted)
    {
        std::size_t const have = process_count();
        if (have >= wanted)
            return;
        char pattern[] = "/tmp/lumedrix-bench-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            return;
        m_dir = pattern;
        for (std::size_t i = 0; i < wanted - have; ++i) {
            // Long names are past comm's 15 bytes, so their full name comes from cmdline.
            std::string const name = i % 8 == 0 ? "bench-helper-with-a-long-name-" + std::to_string(i % 7)
                                                : "bsleep" + std::to_string(i % 7);
            auto const path = m_dir / name;
            if (!std::filesystem::exists(path))
                std::filesystem::copy_file("/bin/sleep", path);
            std::string program = path.string();
            std::string seconds = "3600";
            char* argv[] = { program.data(), seconds.data(), nullptr };
            pid_t pid = 0;
            if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) == 0)
                m_children.push_back(pid);
        }
    }
    ~Crowd()
    {
        for (pid_t const pid : m_children)
            ::kill(pid, SIGKILL);
        for (pid_t const pid : m_children) {
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
        if (!m_dir.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_dir, ignored);
        }
    }
    Crowd(Crowd const&) = delete;
    Crowd& operator=(Crowd const&) = delete;

    std::size_t started() const { return m_children.size(); }

private:
    std::filesystem::path m_dir;
    std::vector<pid_t> m_children;
};

void BM_floor_readdir_comm(benchmark::State& state)
{
    std::size_t count = 0;
    for (auto _ : state)
        count = floor_scan(false);
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_floor_readdir_comm)->Unit(benchmark::kMicrosecond);

void BM_snapshot(benchmark::State& state)
{
    auto const source = system_process_source();
    std::size_t count = 0;
    for (auto _ : state) {
        auto snapshot = source->snapshot();
        count = snapshot ? snapshot->size() : 0;
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_snapshot)->Unit(benchmark::kMicrosecond);

void BM_scan_once(benchmark::State& state)
{
    ProcessMonitor const monitor(exam_list);
    for (auto _ : state) {
        auto found = monitor.scan_once();
        benchmark::DoNotOptimize(found);
    }
    state.counters["processes"] = static_cast<double>(process_count());
}
BENCHMARK(BM_scan_once)->Unit(benchmark::kMicrosecond);

// Matching alone, over one snapshot taken before the loop, so the kernel's share does not hide it:
// 0 = the monitor's matching (ASCII names lower-cased without ICU into one reused buffer),
// 1 = the same with a fresh string per name, 2 = ICU's full mapping for every name.
void BM_match(benchmark::State& state)
{
    auto const source = system_process_source();
    auto const snapshot = system_snapshot();
    std::set<std::string> blocked;
    for (auto const& name : exam_list)
        blocked.insert(lower_case(name));
    auto const contains_blocked = [&](std::string const& lower) {
        for (auto const& entry : blocked)
            if (lower.find(entry) != std::string::npos)
                return true;
        return false;
    };
    for (auto _ : state) {
        std::size_t found = 0;
        switch (state.range(0)) {
        case 0:
            found = match_blocked_processes(snapshot, blocked, *source).size();
            break;
        case 1:
            for (auto const& process : snapshot)
                found += contains_blocked(lower_case(process.name));
            break;
        default:
            for (auto const& process : snapshot)
                found += contains_blocked(lower_case_unicode(process.name));
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.counters["processes"] = static_cast<double>(snapshot.size());
}
BENCHMARK(BM_match)->ArgName("variant")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    std::size_t wanted = 500;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        std::string_view const arg = argv[i];
        if (arg == "--print-floor") {
            floor_scan(true);
            return 0;
        }
        if (arg == "--print-snapshot") {
            for (auto const& process : system_snapshot())
                std::printf("%d %s\n", process.pid, process.name.c_str());
            return 0;
        }
        if (arg.starts_with("--processes=")) {
            wanted = std::stoul(std::string(arg.substr(12)));
            continue;
        }
        rest.push_back(argv[i]);
    }
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    Crowd const crowd(wanted);
    benchmark::AddCustomContext("processes_started_for_the_run", std::to_string(crowd.started()));
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
