#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace lumedrix {

// Runs the system's plain `ifconfig` and gives its standard output.
class IfconfigRunner {
public:
    virtual ~IfconfigRunner() = default;

    // Standard output (raw bytes) of `ifconfig` run with no arguments, or nothing when it
    // cannot be started or does not finish in time. Its standard error and exit status are not
    // looked at.
    virtual std::optional<std::string> run() = 0;
};

// How long the environment check waits for `ifconfig` before it kills it and goes on without.
inline constexpr std::chrono::milliseconds ifconfig_time_limit { 3000 };

// Finds `ifconfig` through PATH and starts it directly, without a shell; past `time_limit` (or a
// megabyte of output) it is killed, reaped, and counts as no output.
std::shared_ptr<IfconfigRunner> make_ifconfig_runner(std::chrono::milliseconds time_limit);
// The same with ifconfig_time_limit.
std::shared_ptr<IfconfigRunner> system_ifconfig_runner();

} // namespace lumedrix
