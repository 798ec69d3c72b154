#include "lockdown/lockdown_controller.h"

#include "lockdown/app_state.h"
#include "lockdown/screenshot_blocker.h"
#include "platform/window_host.h"

#include <cstdio>

namespace lumedrix {

LockdownBackends system_lockdown_backends()
{
    return { system_window_protection(), ProcessMonitor::system_backends(), detection_printer(stdout),
        problem_printer(stderr) };
}

std::expected<LockdownState, std::string> engage_lockdown(AppState& state, WindowHost& window,
    std::vector<std::string> const& blocked_apps, LockdownBackends const& backends)
{
    if (auto enabled = ScreenshotBlocker::enable(*backends.protection, window.native_handle()); !enabled)
        return std::unexpected(enabled.error());

    auto monitor = std::make_shared<ProcessMonitor>(blocked_apps, backends.monitor);
    if (auto started = monitor->start_monitoring(backends.on_detect, backends.on_problem); !started)
        return std::unexpected("Failed to start the process monitor: " + started.error());

    {
        std::lock_guard lock(state.process_monitor_mutex);
        // The replaced monitor's thread would otherwise scan and log until the process ends.
        if (state.process_monitor)
            state.process_monitor->stop();
        state.process_monitor = std::move(monitor);
    }
    {
        std::lock_guard lock(state.lockdown_active_mutex);
        state.lockdown_active = true;
    }

    if (auto maximized = window.request_maximize(); !maximized)
        return std::unexpected(maximized.error());
    return LockdownState::for_flag(true, backends.protection->supported());
}

std::expected<void, std::string> disengage_lockdown(
    AppState& state, WindowHost& window, LockdownBackends const& backends)
{
    if (auto disabled = ScreenshotBlocker::disable(*backends.protection, window.native_handle()); !disabled)
        return std::unexpected(disabled.error());

    {
        std::lock_guard lock(state.process_monitor_mutex);
        if (state.process_monitor)
            state.process_monitor->stop();
    }
    {
        std::lock_guard lock(state.lockdown_active_mutex);
        state.lockdown_active = false;
    }

    if (auto restored = window.request_unmaximize(); !restored)
        return std::unexpected(restored.error());
    return {};
}

LockdownState current_lockdown_state(AppState& state, WindowProtection const& protection)
{
    bool active = false;
    {
        std::lock_guard lock(state.lockdown_active_mutex);
        active = state.lockdown_active;
    }
    return LockdownState::for_flag(active, protection.supported());
}

} // namespace lumedrix
