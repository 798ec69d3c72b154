#pragma once

#include "commands/command.h"

namespace lumedrix {

struct EnvironmentCheckResult;
struct LockdownState;

// Lockdown, blocked-application and environment-check commands.
void add_lockdown_commands(std::vector<CommandSpec>& table);

// The records as they cross the bridge, keys in this order: "process_monitor_active",
// "screenshot_blocked", "keyboard_intercepted", "webcam_active" (with their underscores) ...
Json lockdown_state_json(LockdownState const& state);
// ... and "vmDetected", "vmProcesses", "remoteDesktopDetected", "remoteDesktopProcesses",
// "blockedAppsFound", "passed" (in camel case).
Json environment_check_json(EnvironmentCheckResult const& result);

} // namespace lumedrix
