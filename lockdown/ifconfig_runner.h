#pragma once

#include <memory>
#include <optional>
#include <string>

namespace lumedrix {

// Runs the system's plain `ifconfig` and gives its standard output.
class IfconfigRunner {
public:
    virtual ~IfconfigRunner() = default;

    // Standard output (raw bytes) of `ifconfig` run with no arguments, or nothing when it
    // cannot be started. Its standard error and exit status are not looked at.
    virtual std::optional<std::string> run() = 0;
};

// Finds `ifconfig` through PATH and starts it directly, without a shell.
std::shared_ptr<IfconfigRunner> system_ifconfig_runner();

} // namespace lumedrix
