#pragma once

#include <memory>
#include <mutex>

namespace lumedrix {

class ProcessMonitor;

// The one shared application state. Each field has its own mutex; the two are never held
// together (the lockdown controller takes them one after the other).
struct AppState {
    std::mutex process_monitor_mutex;
    // The monitor installed by the most recent engage_lockdown; empty at start.
    std::shared_ptr<ProcessMonitor> process_monitor;

    std::mutex lockdown_active_mutex;
    bool lockdown_active = false;
};

} // namespace lumedrix
