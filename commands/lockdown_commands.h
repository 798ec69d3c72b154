#pragma once

#include "commands/command.h"
#include "lockdown/environment_check.h"
#include "lockdown/lockdown_controller.h"

namespace lumedrix {

struct LockdownState;

// What the lockdown commands work through. Tests confine the process backends to the processes
// they started themselves.
struct LockdownCommandBackends {
    LockdownBackends lockdown;             // engage, disengage, state, scan and kill
    EnvironmentCheckBackends environment; // the environment check
};
LockdownCommandBackends system_lockdown_command_backends();

// Lockdown, blocked-application and environment-check commands, over this system's backends ...
void add_lockdown_commands(std::vector<CommandSpec>& table);
// ... or over the given ones.
void add_lockdown_commands(std::vector<CommandSpec>& table, LockdownCommandBackends backends);

// The records as they cross the bridge, keys in this order: "process_monitor_active",
// "screenshot_blocked", "keyboard_intercepted", "webcam_active" (with their underscores) ...
Json lockdown_state_json(LockdownState const& state);
// ... and "vmDetected", "vmProcesses", "remoteDesktopDetected", "remoteDesktopProcesses",
// "blockedAppsFound", "passed" (in camel case).
Json environment_check_json(EnvironmentCheckResult const& result);

} // namespace lumedrix
