#pragma once

#include "lockdown/lockdown_state.h"
#include "lockdown/process_monitor.h"
#include "platform/window_protection.h"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace lumedrix {

struct AppState;
class WindowHost;

// What the lockdown works through: the platform's window protection and the monitor's process
// backends. Tests put fakes here; the commands use system_lockdown_backends().
struct LockdownBackends {
    std::shared_ptr<WindowProtection> protection;
    ProcessMonitor::Backends monitor;
    DetectionCallback on_detect;
    ProblemCallback on_problem;
};
LockdownBackends system_lockdown_backends();

// Screenshot protection on, a new monitor started and stored (the one it replaces is stopped),
// the flag set, the window maximized. A refused protection changes nothing; a refused
// maximize returns the shell's text with steps before it left in effect.
std::expected<LockdownState, std::string> engage_lockdown(AppState& state, WindowHost& window,
    std::vector<std::string> const& blocked_apps, LockdownBackends const& backends);

// Protection off, the stored monitor stopped (it stays stored), the flag cleared, the window
// restored. A refused protection changes nothing.
std::expected<void, std::string> disengage_lockdown(
    AppState& state, WindowHost& window, LockdownBackends const& backends);

LockdownState current_lockdown_state(AppState& state, WindowProtection const& protection);

} // namespace lumedrix
