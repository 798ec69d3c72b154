#include "capture/row_pool.h"

namespace lumedrix {

RowPool::RowPool(unsigned threads)
{
    for (unsigned slot = 1; slot < threads; ++slot)
        m_workers.emplace_back([this, slot] { work(slot); });
}

RowPool::~RowPool()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& worker : m_workers)
        worker.join();
}

void RowPool::run(unsigned bands, Task task, void* context)
{
    Job job { task, context, bands };
    if (!m_workers.empty() && bands > 1) {
        {
            std::lock_guard lock(m_mutex);
            m_job = &job;
            ++m_generation;
        }
        m_wake.notify_all();
    }
    drain(job, 0);
    if (m_workers.empty() || bands <= 1)
        return;
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [&] { return m_busy == 0 && job.done.load() == job.bands; });
    m_job = nullptr; // late wakers find nothing to do
}

void RowPool::drain(Job& job, unsigned slot)
{
    for (;;) {
        unsigned const band = job.next.fetch_add(1);
        if (band >= job.bands)
            return;
        job.task(job.context, band, slot);
        job.done.fetch_add(1);
    }
}

void RowPool::work(unsigned slot)
{
    std::uint64_t seen = 0;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stopping || m_generation != seen; });
        if (m_stopping)
            return;
        seen = m_generation;
        Job* job = m_job;
        if (!job)
            continue;
        ++m_busy;
        lock.unlock();
        drain(*job, slot);
        lock.lock();
        --m_busy;
        if (m_busy == 0)
            m_idle.notify_one();
    }
}

} // namespace lumedrix
