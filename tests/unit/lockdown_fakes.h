#pragma once

// Fakes behind the lockdown's platform interfaces, shared by the unit tests.

#include "lockdown/ifconfig_runner.h"
#include "platform/process_snapshot.h"
#include "platform/window_protection.h"
#include "platform/window_host.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace lumedrix::testing {

struct FakeProcess {
    Pid pid;
    Pid parent;
    std::string name;
};

class FakeProcessSource final : public ProcessSnapshotSource {
public:
    explicit FakeProcessSource(std::vector<FakeProcess> processes = {}, Pid self = 4242)
        : m_self(self)
    {
        set_processes(std::move(processes));
    }

    void set_processes(std::vector<FakeProcess> processes)
    {
        std::lock_guard lock(m_mutex);
        m_processes = std::move(processes);
        ++m_generation;
    }
    // How many snapshots were taken of the process list set by the generation-th set_processes (or
    // fail_with).
    int snapshots_of_generation(int generation) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_snapshots.find(generation);
        return it == m_snapshots.end() ? 0 : it->second;
    }
    // How many threads took a snapshot of the generation-th process list.
    std::size_t threads_scanning(int generation) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_scanners.find(generation);
        return it == m_scanners.end() ? 0 : it->second.size();
    }
    int generation() const
    {
        std::lock_guard lock(m_mutex);
        return m_generation;
    }
    int snapshot_count() const
    {
        std::lock_guard lock(m_mutex);
        int total = 0;
        for (auto const& [generation, count] : m_snapshots)
            total += count;
        return total;
    }

    // From now on every snapshot fails with `reason`, or throws it as std::runtime_error; nothing
    // lists the processes again.
    void fail_with(std::optional<std::string> reason, bool by_throwing = false)
    {
        std::lock_guard lock(m_mutex);
        m_failure = std::move(reason);
        m_throws = by_throwing;
        ++m_generation;
    }

    std::expected<std::vector<ProcessEntry>, std::string> snapshot() override
    {
        std::lock_guard lock(m_mutex);
        ++m_snapshots[m_generation];
        m_scanners[m_generation].insert(std::this_thread::get_id());
        if (m_failure && m_throws)
            throw std::runtime_error(*m_failure);
        if (m_failure)
            return std::unexpected(*m_failure);
        std::vector<ProcessEntry> entries;
        for (auto const& process : m_processes)
            entries.push_back({ process.pid, process.name });
        return entries;
    }
    std::optional<Pid> parent_of(Pid pid) override
    {
        std::lock_guard lock(m_mutex);
        for (auto const& process : m_processes) {
            if (process.pid == pid)
                return process.parent;
        }
        return std::nullopt;
    }
    Pid self_pid() const override { return m_self; }

private:
    mutable std::mutex m_mutex;
    std::vector<FakeProcess> m_processes;
    std::map<int, int> m_snapshots;
    std::map<int, std::set<std::thread::id>> m_scanners;
    int m_generation = 0;
    Pid m_self;
    std::optional<std::string> m_failure;
    bool m_throws = false;
};

class FakeSignaller final : public ProcessSignaller {
public:
    explicit FakeSignaller(std::set<Pid> refused = {})
        : m_refused(std::move(refused))
    {
    }
    bool kill_if_unchanged(ProcessEntry const& process) override
    {
        std::lock_guard lock(m_mutex);
        m_attempts.push_back(process.pid);
        return !m_refused.contains(process.pid);
    }
    std::vector<Pid> attempts() const
    {
        std::lock_guard lock(m_mutex);
        return m_attempts;
    }

private:
    mutable std::mutex m_mutex;
    std::set<Pid> m_refused;
    std::vector<Pid> m_attempts;
};

class FakeWindowProtection final : public WindowProtection {
public:
    explicit FakeWindowProtection(bool supported = true)
        : m_supported(supported)
    {
    }
    void refuse_with(std::optional<std::string> error)
    {
        std::lock_guard lock(m_mutex);
        m_refusal = std::move(error);
    }
    bool supported() const override { return m_supported; }
    std::expected<void, std::string> set_protected(NativeWindowHandle window, bool on) override
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ window, on });
        if (m_refusal)
            return std::unexpected(*m_refusal);
        return {};
    }
    std::vector<std::pair<NativeWindowHandle, bool>> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    bool m_supported;
    std::optional<std::string> m_refusal;
    std::vector<std::pair<NativeWindowHandle, bool>> m_requests;
};

class FakeWindowHost final : public WindowHost {
public:
    std::optional<std::string> maximize_error;
    std::optional<std::string> unmaximize_error;
    std::atomic<int> maximize_requests = 0;
    std::atomic<int> unmaximize_requests = 0;

    std::expected<void, std::string> request_maximize() override
    {
        ++maximize_requests;
        if (maximize_error)
            return std::unexpected(*maximize_error);
        return {};
    }
    std::expected<void, std::string> request_unmaximize() override
    {
        ++unmaximize_requests;
        if (unmaximize_error)
            return std::unexpected(*unmaximize_error);
        return {};
    }
    NativeWindowHandle native_handle() const override { return 0x2a0000f; }
};

class FakeIfconfig final : public IfconfigRunner {
public:
    explicit FakeIfconfig(std::optional<std::string> output)
        : m_output(std::move(output))
    {
    }
    std::optional<std::string> run() override
    {
        ++m_runs;
        return m_output;
    }
    int runs() const { return m_runs; }

private:
    std::optional<std::string> m_output;
    std::atomic<int> m_runs = 0;
};

// Polls until `done` holds or five seconds pass; the result is whether it held.
template<typename Predicate> bool eventually(Predicate done)
{
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace lumedrix::testing
