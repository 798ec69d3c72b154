#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

namespace lumedrix {

// A memory cap on the exam page: every renderer process of this program other than the app page's runs
// pages of other sites (the exam page, its frames), and one whose resident memory passes the limit is ended,
// so that a page that allocates without end cannot take the client or the machine down. The engine's own
// heap limit does not cover array buffers (6 GB in 10 s in a hostile page), and a V8 limit would hold the
// app page too. Linux reads /proc; elsewhere nothing is capped yet.
class RendererLimit final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds period { 1000 };

    // A renderer whose main thread (the page's scripts) has been busy this long without a pause is hung:
    // a page in an endless loop answers nothing, its frame included. Workers run on other threads.
    static constexpr int hang_looks = 15;

    // `app_renderer` answers the app page's renderer's process id (0 while there is none); `ended` is told
    // of each renderer ended here ("memory" or "unresponsive"), with its resident size.
    RendererLimit(std::uint64_t limit_bytes, std::function<std::int64_t()> app_renderer,
        std::function<void(char const* reason, std::uint64_t resident_bytes)> ended, QObject* parent);

    // A quarter of the machine's memory, at most 2 GiB and at least 512 MiB.
    static std::uint64_t limit_for(std::uint64_t physical_bytes);
    // "VmRSS:" of a /proc/<pid>/status text, in bytes. Exposed for tests.
    static std::optional<std::uint64_t> resident_bytes(std::string_view status);

    // Ends the exam page's renderers that are busy (a page that stopped answering, in an endless loop): those
    // that used at least half a core over the last look; all of them when none did. How many were ended, or
    // nothing where renderers cannot be told apart here. The engine's spare renderer, idle, is kept: a
    // renderer started while another of ours is being ended is never given the engine's scripts.
    std::optional<int> end_exam_renderers();
    // CPU time (user + system, in clock ticks) of a /proc/<pid>/stat text. Exposed for tests.
    static std::optional<std::uint64_t> cpu_ticks(std::string_view stat);

private:
    void check();
    // Each renderer process of ours other than the app page's, with its resident size when it can be read.
    template <typename Visit>
    void for_each_exam_renderer(Visit visit);

    std::uint64_t m_limit;
    std::function<std::int64_t()> m_app_renderer;
    std::function<void(char const*, std::uint64_t)> m_ended;
    // Each exam renderer's main-thread CPU ticks at the last look, what it used since the look before, and
    // for how many looks in a row it was busy all along.
    std::map<std::int64_t, std::uint64_t> m_ticks;
    std::map<std::int64_t, std::uint64_t> m_recent_ticks;
    std::map<std::int64_t, int> m_busy_looks;
    QTimer m_timer;
};

// The machine's physical memory in bytes; 0 when it cannot be read.
std::uint64_t physical_memory_bytes();

} // namespace lumedrix
