#include "lockdown/environment_check.h"

#include "lockdown/text_case.h"

#include <array>
#include <set>
#include <string_view>

namespace lumedrix {

namespace {

    using namespace std::string_view_literals;

    // Tried in this order.
    constexpr std::array vm_process_patterns = { "vmwaretray"sv, "vmwareuser"sv, "vboxservice"sv,
        "vboxtray"sv, "vmtoolsd"sv, "vmusrvc"sv, "prl_tools"sv };

    // VMware, VMware, Parallels, VMware, VirtualBox, Parallels; tried in this order.
    constexpr std::array vm_mac_prefixes
        = { "00:05:69"sv, "00:0c:29"sv, "00:1c:14"sv, "00:50:56"sv, "08:00:27"sv, "00:1c:42"sv };

    constexpr std::array remote_desktop_process_names
        = { "aeroadmin"sv, "anydesk"sv, "chromeremotedesktophost"sv, "connectwise.chat"sv, "gotohost"sv,
              "gotoscreen"sv, "logmein"sv, "rustdesk"sv, "screenconnect"sv, "screenconnect.client"sv,
              "splashtop"sv, "splashtopstreamer"sv, "sractrlsvc"sv, "teamviewer"sv, "teamviewerd"sv };

} // namespace

VmAndRemoteDesktopDetector::VmAndRemoteDesktopDetector(
    std::shared_ptr<ProcessSnapshotSource> processes, std::shared_ptr<IfconfigRunner> ifconfig)
    : m_processes(std::move(processes))
    , m_ifconfig(std::move(ifconfig))
{
}

std::expected<std::vector<std::string>, std::string> VmAndRemoteDesktopDetector::find_vm_processes() const
{
    auto const snapshot = m_processes->snapshot();
    if (!snapshot)
        return std::unexpected(process_list_failure(snapshot.error()));
    std::set<std::string> found;
    for (auto const& process : *snapshot) {
        std::string const lower = lower_case(process.name);
        for (auto const pattern : vm_process_patterns) {
            if (lower.find(pattern) != std::string::npos) {
                found.insert(process.name);
                break;
            }
        }
    }
    return std::vector<std::string>(found.begin(), found.end());
}

bool VmAndRemoteDesktopDetector::check_vm_mac_addresses() const
{
    auto const output = m_ifconfig->run();
    if (!output)
        return false;
    std::string const text = lower_case(*output);
    for (auto const prefix : vm_mac_prefixes) {
        std::string hyphenated(prefix);
        for (char& c : hyphenated) {
            if (c == ':')
                c = '-';
        }
        if (text.find(hyphenated) != std::string::npos || text.find(prefix) != std::string::npos)
            return true;
    }
    return false;
}

std::string remote_desktop_key(std::string_view name)
{
    std::string key = lower_case(name);
    auto const separator = key.find_last_of("/\\");
    if (separator != std::string::npos)
        key.erase(0, separator + 1);
    constexpr std::string_view suffix = ".exe";
    while (key.ends_with(suffix))
        key.resize(key.size() - suffix.size());
    return key;
}

std::expected<std::vector<std::string>, std::string> VmAndRemoteDesktopDetector::find_remote_desktop_processes() const
{
    auto const snapshot = m_processes->snapshot();
    if (!snapshot)
        return std::unexpected(process_list_failure(snapshot.error()));
    std::set<std::string> found;
    for (auto const& process : *snapshot) {
        std::string const key = remote_desktop_key(process.name);
        for (auto const candidate : remote_desktop_process_names) {
            if (key == candidate) {
                found.insert(process.name);
                break;
            }
        }
    }
    return std::vector<std::string>(found.begin(), found.end());
}

EnvironmentCheckBackends system_environment_check_backends()
{
    return { ProcessMonitor::system_backends(), system_ifconfig_runner() };
}

std::expected<EnvironmentCheckResult, std::string> run_environment_check(
    std::vector<std::string> const& blocked_apps, EnvironmentCheckBackends const& backends)
{
    auto const failed = [](std::string const& cause) { return std::unexpected("Environment check failed: " + cause); };
    VmAndRemoteDesktopDetector const detector(backends.monitor.processes, backends.ifconfig);
    EnvironmentCheckResult result;
    auto vm_processes = detector.find_vm_processes();
    if (!vm_processes)
        return failed(vm_processes.error());
    result.vm_processes = std::move(*vm_processes);
    // The adapter test runs only when no guest tools were found.
    result.vm_detected = !result.vm_processes.empty() || detector.check_vm_mac_addresses();
    auto remote_desktop = detector.find_remote_desktop_processes();
    if (!remote_desktop)
        return failed(remote_desktop.error());
    result.remote_desktop_processes = std::move(*remote_desktop);
    result.remote_desktop_detected = !result.remote_desktop_processes.empty();
    auto blocked = ProcessMonitor(blocked_apps, backends.monitor).scan_once();
    if (!blocked)
        return failed(blocked.error());
    result.blocked_apps_found = std::move(*blocked);
    result.passed
        = !result.vm_detected && result.remote_desktop_processes.empty() && result.blocked_apps_found.empty();
    return result;
}

} // namespace lumedrix
