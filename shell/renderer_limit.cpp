#include "shell/renderer_limit.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace lumedrix {

namespace {

    std::string read_text(std::filesystem::path const& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The parent of a process from /proc/<pid>/stat (after the command's closing parenthesis).
    std::optional<pid_t> parent_of(pid_t pid)
    {
        auto const stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        auto const close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size())
            return std::nullopt;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        if (!(rest >> state >> parent))
            return std::nullopt;
        return parent;
    }

} // namespace

RendererLimit::RendererLimit(std::uint64_t limit_bytes, std::function<std::int64_t()> app_renderer,
    std::function<void(char const*, std::uint64_t)> ended, QObject* parent)
    : QObject(parent)
    , m_limit(limit_bytes)
    , m_app_renderer(std::move(app_renderer))
    , m_ended(std::move(ended))
{
#if defined(__linux__)
    m_timer.setInterval(period);
    connect(&m_timer, &QTimer::timeout, this, &RendererLimit::check);
    m_timer.start();
#endif
}

std::uint64_t RendererLimit::limit_for(std::uint64_t physical_bytes)
{
    constexpr std::uint64_t mib = 1024 * 1024;
    return std::clamp<std::uint64_t>(physical_bytes / 4, 512 * mib, 2048 * mib);
}

std::optional<std::uint64_t> RendererLimit::resident_bytes(std::string_view status)
{
    auto const at = status.find("VmRSS:");
    if (at == std::string_view::npos)
        return std::nullopt;
    auto rest = status.substr(at + 6);
    auto const digits = rest.find_first_not_of(" \t");
    if (digits == std::string_view::npos)
        return std::nullopt;
    rest = rest.substr(digits);
    std::uint64_t kib = 0;
    auto const [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), kib);
    if (error != std::errc {} || std::string_view(end, rest.data() + rest.size()).substr(0, 3) != " kB")
        return std::nullopt;
    return kib * 1024;
}

template <typename Visit>
void RendererLimit::for_each_exam_renderer(Visit visit)
{
    pid_t const self = ::getpid();
    auto const app = m_app_renderer();
    std::error_code failed;
    for (auto const& entry : std::filesystem::directory_iterator("/proc", failed)) {
        auto const name = entry.path().filename().string();
        pid_t pid = 0;
        if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc {} || pid == app || pid == self)
            continue;
        auto const command = read_text(entry.path() / "cmdline");
        if (command.find("--type=renderer") == std::string::npos)
            continue;
        // Ours: the engine's renderers are children of its zygote, itself our child.
        bool ours = false;
        for (auto p = parent_of(pid); p && *p > 1 && !ours; p = parent_of(*p))
            ours = *p == self;
        if (ours)
            visit(pid, resident_bytes(read_text(entry.path() / "status")));
    }
}

std::optional<std::uint64_t> RendererLimit::cpu_ticks(std::string_view stat)
{
    // After the command's closing parenthesis: state, then fields 4 to 13, then utime and stime (14, 15).
    auto const close = stat.rfind(')');
    if (close == std::string_view::npos)
        return std::nullopt;
    std::istringstream rest { std::string(stat.substr(close + 1)) };
    std::string field;
    for (int i = 3; i <= 13; ++i)
        if (!(rest >> field))
            return std::nullopt;
    std::uint64_t user = 0;
    std::uint64_t system = 0;
    if (!(rest >> user >> system))
        return std::nullopt;
    return user + system;
}

void RendererLimit::check()
{
    // The main thread is the one whose id is the process's.
    auto const clock_ticks = std::uint64_t(::sysconf(_SC_CLK_TCK)) * std::uint64_t(period.count()) / 1000;
    std::map<std::int64_t, std::uint64_t> ticks;
    std::map<std::int64_t, std::uint64_t> recent;
    std::map<std::int64_t, int> busy_looks;
    for_each_exam_renderer([&](pid_t pid, std::optional<std::uint64_t> resident) {
        auto const id = std::to_string(pid);
        if (auto const now = cpu_ticks(read_text("/proc/" + id + "/task/" + id + "/stat"))) {
            ticks[pid] = *now;
            if (auto const before = m_ticks.find(pid); before != m_ticks.end() && *now >= before->second) {
                recent[pid] = *now - before->second;
                // Nine tenths of a look: the thread never waited.
                if (recent[pid] * 10 >= clock_ticks * 9)
                    busy_looks[pid] = (m_busy_looks.contains(pid) ? m_busy_looks.at(pid) : 0) + 1;
            }
        }
        char const* reason = nullptr;
        if (resident && *resident > m_limit)
            reason = "memory";
        else if (busy_looks.contains(pid) && busy_looks.at(pid) >= hang_looks)
            reason = "unresponsive";
        if (!reason || ::kill(pid, SIGKILL) != 0)
            return;
        if (reason == std::string_view("memory"))
            std::fprintf(stderr, "lumedrix: ended the exam page's renderer at %llu MiB (the limit is %llu MiB)\n",
                static_cast<unsigned long long>(*resident >> 20), static_cast<unsigned long long>(m_limit >> 20));
        else
            std::fprintf(stderr, "lumedrix: ended the exam page's renderer, whose page kept its thread busy for %d s\n",
                hang_looks);
        busy_looks.erase(pid);
        m_ended(reason, resident.value_or(0));
    });
    m_ticks = std::move(ticks);
    m_recent_ticks = std::move(recent);
    m_busy_looks = std::move(busy_looks);
}

std::optional<int> RendererLimit::end_exam_renderers()
{
#if defined(__linux__)
    // Without the app page's renderer the exam page's cannot be told apart from it.
    if (m_app_renderer() <= 0)
        return std::nullopt;
    // Half a core over the last look, on the page's thread.
    auto const busy_ticks = std::uint64_t(::sysconf(_SC_CLK_TCK)) * std::uint64_t(period.count()) / 2000;
    bool const any_busy = std::ranges::any_of(m_recent_ticks, [busy_ticks](auto const& entry) { return entry.second >= busy_ticks; });
    int ended = 0;
    for_each_exam_renderer([&](pid_t pid, std::optional<std::uint64_t>) {
        auto const recent = m_recent_ticks.find(pid);
        bool const busy = recent != m_recent_ticks.end() && recent->second >= busy_ticks;
        if ((busy || !any_busy) && ::kill(pid, SIGKILL) == 0)
            ++ended;
    });
    std::fprintf(stderr, "lumedrix: ended %d renderer(s) of the exam page, which stopped answering\n", ended);
    return ended;
#else
    return std::nullopt;
#endif
}

std::uint64_t physical_memory_bytes()
{
    long const pages = ::sysconf(_SC_PHYS_PAGES);
    long const size = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? std::uint64_t(pages) * std::uint64_t(size) : 0;
}

} // namespace lumedrix
