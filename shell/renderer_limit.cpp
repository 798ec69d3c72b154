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
    std::function<void(std::uint64_t)> ended, QObject* parent)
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

void RendererLimit::check()
{
    for_each_exam_renderer([this](pid_t pid, std::optional<std::uint64_t> resident) {
        if (!resident || *resident <= m_limit)
            return;
        if (::kill(pid, SIGKILL) != 0)
            return;
        std::fprintf(stderr, "lumedrix: ended the exam page's renderer at %llu MiB (the limit is %llu MiB)\n",
            static_cast<unsigned long long>(*resident >> 20), static_cast<unsigned long long>(m_limit >> 20));
        m_ended(*resident);
    });
}

std::optional<int> RendererLimit::end_exam_renderers()
{
#if defined(__linux__)
    // Without the app page's renderer the exam page's cannot be told apart from it.
    if (m_app_renderer() <= 0)
        return std::nullopt;
    int ended = 0;
    for_each_exam_renderer([&ended](pid_t pid, std::optional<std::uint64_t>) {
        if (::kill(pid, SIGKILL) == 0)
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
