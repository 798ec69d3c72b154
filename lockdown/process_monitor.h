#pragma once

#include "platform/process_snapshot.h"

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace lumedrix {

// The names, as the system reports them, of the processes found by one scan.
using DetectionCallback = std::function<void(std::vector<std::string> const&)>;
// Why a cycle of the monitor's thread found nothing: the process list could not be read, or the
// cycle failed. The thread goes on with the next cycle.
using ProblemCallback = std::function<void(std::string const&)>;

// Finds running processes whose lower-cased name contains one of the blocked names, kills
// them on request, and watches for them on a background thread.
//
// The client's own process and every process descending from it (the web engine's helpers)
// are never reported or signalled, nor is any pid <= 1. Blank entries match nothing: under a
// substring rule they would match every process.
class ProcessMonitor {
public:
    struct Backends {
        std::shared_ptr<ProcessSnapshotSource> processes;
        std::shared_ptr<ProcessSignaller> signals;
        // The monitor thread's sleep after each scan.
        std::chrono::milliseconds period { 2000 };
    };
    static Backends system_backends();

    explicit ProcessMonitor(
        std::vector<std::string> const& blocked_apps, Backends backends = system_backends());

    // The monitor's thread holds its own state: destroying the monitor does not stop it.
    ~ProcessMonitor() = default;
    ProcessMonitor(ProcessMonitor const&) = delete;
    ProcessMonitor& operator=(ProcessMonitor const&) = delete;

    std::set<std::string> const& blocked_apps() const { return m_blocked_apps; }

    // One fresh snapshot; one entry per matching process, duplicates kept. An unreadable process
    // list is "Failed to list processes: " and the system's reason, never an empty list.
    std::expected<std::vector<std::string>, std::string> scan_once() const;
    // SIGKILL to every matching process; the names of those that were signalled. Fails as
    // scan_once does, having signalled nothing.
    std::expected<std::vector<std::string>, std::string> kill_blocked() const;

    // Starts a detached thread that scans, calls `on_detect` when something matches, and sleeps
    // one period, until stop(). A cycle that cannot read the process list, or that throws
    // (`on_detect` included), goes to `on_problem`, and the thread goes on. The only error is the
    // system refusing to create the thread; the monitor is then left stopped. Starting again first
    // stops the thread started before. Not to be called concurrently with other calls on the same
    // monitor; stop() and is_running() may be called from any thread.
    std::expected<void, std::string> start_monitoring(DetectionCallback on_detect, ProblemCallback on_problem = {});
    // Asks the thread to end; it does within one scan and one period. Does not wait.
    void stop();
    bool is_running() const;

private:
    struct RunningFlag {
        std::mutex mutex;
        bool running = false;
    };

    std::set<std::string> m_blocked_apps;
    Backends m_backends;
    std::shared_ptr<RunningFlag> m_running;
};

// Matching shared by the monitor and its thread, on a snapshot already taken.
std::vector<ProcessEntry> match_blocked_processes(std::vector<ProcessEntry> const& snapshot,
    std::set<std::string> const& blocked_apps, ProcessSnapshotSource& processes);

// "Failed to list processes: " and the system's reason.
std::string process_list_failure(std::string const& cause);

// "Blocked apps detected: [\"a\", \"b\"]" and a line end, each name quoted and escaped.
std::string format_detection_line(std::vector<std::string> const& names);
// A callback that writes that line to `stream` and flushes it.
DetectionCallback detection_printer(std::FILE* stream);
// A callback that writes "Process monitor: " and the problem as one line to `stream`.
ProblemCallback problem_printer(std::FILE* stream);

} // namespace lumedrix
