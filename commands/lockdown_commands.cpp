#include "commands/lockdown_commands.h"

#include "lockdown/app_state.h"
#include "lockdown/environment_check.h"
#include "lockdown/lockdown_controller.h"
#include "lockdown/lockdown_state.h"
#include "lockdown/process_monitor.h"
#include "platform/window_host.h"

#include <array>
#include <string_view>

namespace lumedrix {

namespace {

    using namespace std::string_view_literals;

    // Remote-access tools that kill_blocked_apps ends even when the exam's list does not name them.
    constexpr std::array extra_remote_access_names = { "teamviewer"sv, "anydesk"sv, "mstsc"sv, "rdp"sv };

    std::string const blocked_apps_key = "blockedApps";

    CommandResult get_lockdown_state(CommandArgs const&, CommandContext& context)
    {
        return lockdown_state_json(current_lockdown_state(context.state, *system_window_protection()));
    }

    CommandResult engage_lockdown_command(CommandArgs const& args, CommandContext& context)
    {
        auto engaged = engage_lockdown(
            context.state, context.window, args.string_array(blocked_apps_key), system_lockdown_backends());
        if (!engaged)
            return std::unexpected(engaged.error());
        return lockdown_state_json(*engaged);
    }

    CommandResult disengage_lockdown_command(CommandArgs const&, CommandContext& context)
    {
        auto disengaged = disengage_lockdown(context.state, context.window, system_lockdown_backends());
        if (!disengaged)
            return std::unexpected(disengaged.error());
        return Json(nullptr);
    }

    CommandResult scan_blocked_apps(CommandArgs const& args, CommandContext&)
    {
        return Json(ProcessMonitor(args.string_array(blocked_apps_key)).scan_once());
    }

    CommandResult kill_blocked_apps(CommandArgs const& args, CommandContext&)
    {
        auto killed = ProcessMonitor(args.string_array(blocked_apps_key)).kill_blocked();
        // A second pass with a fresh snapshot: remote-access tools go whatever the exam lists.
        auto const extra
            = ProcessMonitor({ extra_remote_access_names.begin(), extra_remote_access_names.end() })
                  .kill_blocked();
        killed.insert(killed.end(), extra.begin(), extra.end());
        return Json(killed);
    }

    CommandResult run_environment_check_command(CommandArgs const& args, CommandContext&)
    {
        return environment_check_json(
            run_environment_check(args.string_array(blocked_apps_key), system_environment_check_backends()));
    }

} // namespace

Json lockdown_state_json(LockdownState const& state)
{
    Json j = Json::object();
    j["process_monitor_active"] = state.process_monitor_active;
    j["screenshot_blocked"] = state.screenshot_blocked;
    j["keyboard_intercepted"] = state.keyboard_intercepted;
    j["webcam_active"] = state.webcam_active;
    return j;
}

Json environment_check_json(EnvironmentCheckResult const& result)
{
    Json j = Json::object();
    j["vmDetected"] = result.vm_detected;
    j["vmProcesses"] = Json(result.vm_processes);
    j["remoteDesktopDetected"] = result.remote_desktop_detected;
    j["remoteDesktopProcesses"] = Json(result.remote_desktop_processes);
    j["blockedAppsFound"] = Json(result.blocked_apps_found);
    j["passed"] = result.passed;
    return j;
}

void add_lockdown_commands(std::vector<CommandSpec>& table)
{
    std::vector<ArgSpec> const blocked_apps = { { "blockedApps", ArgType::StringArray } };
    table.push_back({ "get_lockdown_state", CommandKind::Synchronous, {}, get_lockdown_state });
    table.push_back({ "engage_lockdown", CommandKind::Asynchronous, blocked_apps, engage_lockdown_command });
    table.push_back({ "disengage_lockdown", CommandKind::Asynchronous, {}, disengage_lockdown_command });
    table.push_back({ "scan_blocked_apps", CommandKind::Asynchronous, blocked_apps, scan_blocked_apps });
    table.push_back({ "kill_blocked_apps", CommandKind::Asynchronous, blocked_apps, kill_blocked_apps });
    table.push_back(
        { "run_environment_check", CommandKind::Asynchronous, blocked_apps, run_environment_check_command });
}

} // namespace lumedrix
