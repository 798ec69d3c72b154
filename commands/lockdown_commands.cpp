#include "commands/lockdown_commands.h"

#include "lockdown/app_state.h"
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

    CommandResult names_json(std::expected<std::vector<std::string>, std::string> names)
    {
        if (!names)
            return std::unexpected(std::move(names.error()));
        return Json(std::move(*names));
    }

} // namespace

LockdownCommandBackends system_lockdown_command_backends()
{
    return { system_lockdown_backends(), system_environment_check_backends() };
}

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

void add_lockdown_commands(std::vector<CommandSpec>& table, LockdownCommandBackends backends)
{
    // Each handler holds its own copy of the backends: tasks outlive the table at shutdown.
    auto const lockdown = backends.lockdown;
    auto const environment = backends.environment;
    std::vector<ArgSpec> const blocked_apps = { { "blockedApps", ArgType::StringArray } };
    table.push_back({ "get_lockdown_state", CommandKind::Synchronous, {},
        [lockdown](CommandArgs const&, CommandContext& context) -> CommandResult {
            return lockdown_state_json(current_lockdown_state(context.state, *lockdown.protection));
        } });
    table.push_back({ "engage_lockdown", CommandKind::Asynchronous, blocked_apps,
        [lockdown](CommandArgs const& args, CommandContext& context) -> CommandResult {
            auto engaged = engage_lockdown(context.state, context.window, args.string_array(blocked_apps_key), lockdown);
            if (!engaged)
                return std::unexpected(engaged.error());
            return lockdown_state_json(*engaged);
        } });
    table.push_back({ "disengage_lockdown", CommandKind::Asynchronous, {},
        [lockdown](CommandArgs const&, CommandContext& context) -> CommandResult {
            auto disengaged = disengage_lockdown(context.state, context.window, lockdown);
            if (!disengaged)
                return std::unexpected(disengaged.error());
            return Json(nullptr);
        } });
    table.push_back({ "scan_blocked_apps", CommandKind::Asynchronous, blocked_apps,
        [lockdown](CommandArgs const& args, CommandContext&) -> CommandResult {
            return names_json(ProcessMonitor(args.string_array(blocked_apps_key), lockdown.monitor).scan_once());
        } });
    table.push_back({ "kill_blocked_apps", CommandKind::Asynchronous, blocked_apps,
        [lockdown](CommandArgs const& args, CommandContext&) -> CommandResult {
            auto killed = ProcessMonitor(args.string_array(blocked_apps_key), lockdown.monitor).kill_blocked();
            if (!killed)
                return std::unexpected(killed.error());
            // A second pass with a fresh snapshot: remote-access tools go whatever the exam lists.
            auto const extra = ProcessMonitor(
                { extra_remote_access_names.begin(), extra_remote_access_names.end() }, lockdown.monitor)
                                   .kill_blocked();
            if (!extra)
                return std::unexpected(extra.error());
            killed->insert(killed->end(), extra->begin(), extra->end());
            return Json(std::move(*killed));
        } });
    table.push_back({ "run_environment_check", CommandKind::Asynchronous, blocked_apps,
        [environment](CommandArgs const& args, CommandContext&) -> CommandResult {
            auto checked = run_environment_check(args.string_array(blocked_apps_key), environment);
            if (!checked)
                return std::unexpected(checked.error());
            return environment_check_json(*checked);
        } });
}

void add_lockdown_commands(std::vector<CommandSpec>& table)
{
    add_lockdown_commands(table, system_lockdown_command_backends());
}

} // namespace lumedrix
