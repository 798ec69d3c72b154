#pragma once

#include "lockdown/ifconfig_runner.h"
#include "lockdown/process_monitor.h"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace lumedrix {

struct EnvironmentCheckResult {
    bool vm_detected = false;
    std::vector<std::string> vm_processes;
    bool remote_desktop_detected = false;
    std::vector<std::string> remote_desktop_processes;
    std::vector<std::string> blocked_apps_found;
    bool passed = false;
};

// Looks for virtual-machine guest tools and adapters, and for remote-desktop software. Holds
// only its backends; every operation takes a fresh snapshot.
class VmAndRemoteDesktopDetector {
public:
    VmAndRemoteDesktopDetector(std::shared_ptr<ProcessSnapshotSource> processes, std::shared_ptr<IfconfigRunner> ifconfig);

    // Each distinct name once, in no particular order; the system's reason when the process list
    // cannot be read.
    std::expected<std::vector<std::string>, std::string> find_vm_processes() const;
    // Whether `ifconfig`'s output holds a virtual adapter's address prefix; false when it
    // cannot be run.
    bool check_vm_mac_addresses() const;
    // As find_vm_processes.
    std::expected<std::vector<std::string>, std::string> find_remote_desktop_processes() const;

private:
    std::shared_ptr<ProcessSnapshotSource> m_processes;
    std::shared_ptr<IfconfigRunner> m_ifconfig;
};

// The name the environment check's interface gives these three operations.
using VmDetector = VmAndRemoteDesktopDetector;

struct EnvironmentCheckBackends {
    ProcessMonitor::Backends monitor;
    std::shared_ptr<IfconfigRunner> ifconfig;
};
EnvironmentCheckBackends system_environment_check_backends();

// The whole check. A process list that cannot be read fails it with "Environment check failed: "
// and the reason: it must never pass for a machine where nothing runs.
std::expected<EnvironmentCheckResult, std::string> run_environment_check(
    std::vector<std::string> const& blocked_apps, EnvironmentCheckBackends const& backends);

// The remote-desktop comparison form of a process name: lower case, the part after the last
// slash or backslash, every trailing ".exe" removed.
std::string remote_desktop_key(std::string_view name);

} // namespace lumedrix
