#pragma once

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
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

    // `app_renderer` answers the app page's renderer's process id (0 while there is none); `ended` is told
    // of each renderer ended here, with its resident size.
    RendererLimit(std::uint64_t limit_bytes, std::function<std::int64_t()> app_renderer,
        std::function<void(std::uint64_t resident_bytes)> ended, QObject* parent);

    // A quarter of the machine's memory, at most 2 GiB and at least 512 MiB.
    static std::uint64_t limit_for(std::uint64_t physical_bytes);
    // "VmRSS:" of a /proc/<pid>/status text, in bytes. Exposed for tests.
    static std::optional<std::uint64_t> resident_bytes(std::string_view status);

    // Ends every renderer of the exam page at once (one that stopped answering); how many were ended, or
    // nothing where renderers cannot be told apart here.
    std::optional<int> end_exam_renderers();

private:
    void check();
    // Each renderer process of ours other than the app page's, with its resident size when it can be read.
    template <typename Visit>
    void for_each_exam_renderer(Visit visit);

    std::uint64_t m_limit;
    std::function<std::int64_t()> m_app_renderer;
    std::function<void(std::uint64_t)> m_ended;
    QTimer m_timer;
};

// The machine's physical memory in bytes; 0 when it cannot be read.
std::uint64_t physical_memory_bytes();

} // namespace lumedrix
