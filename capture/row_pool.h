#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace lumedrix {

// A few persistent threads that split one job's bands between them and the caller. Not
// reentrant: the encoder runs one job at a time.
class RowPool {
public:
    using Task = void (*)(void* context, unsigned band, unsigned slot);

    // `threads` counts the caller: threads - 1 workers start here and the destructor stops them.
    explicit RowPool(unsigned threads);
    ~RowPool();
    RowPool(RowPool const&) = delete;
    RowPool& operator=(RowPool const&) = delete;

    unsigned threads() const { return unsigned(m_workers.size()) + 1; }

    // Runs task(context, band, slot) for every band in [0, bands) and returns when all are done. The
    // caller works in slot 0; slots are below threads(), so per-slot scratch needs no lock.
    void run(unsigned bands, Task task, void* context);

private:
    struct Job {
        Task task;
        void* context;
        unsigned bands;
        std::atomic<unsigned> next { 0 };
        std::atomic<unsigned> done { 0 };
    };

    void drain(Job& job, unsigned slot);
    void work(unsigned slot);

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    Job* m_job = nullptr;
    std::uint64_t m_generation = 0;
    unsigned m_busy = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_workers;
};

} // namespace lumedrix
