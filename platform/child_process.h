#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace lumedrix {

struct OutputLimits {
    std::chrono::milliseconds time; // from the start until the program has exited
    std::size_t bytes;              // of standard output
};

// Runs `program`, found through PATH and started directly (no shell, no arguments), with standard
// input from /dev/null and standard error discarded, in a process group of its own. Gives its
// standard output (raw bytes) once it has exited, whatever its status. Nothing when it cannot be
// started, or when it runs past the time limit or writes past the byte limit: then its whole group
// is killed and reaped (a child that outlives the kill by another second is left to the system).
std::optional<std::string> run_for_output(char const* program, OutputLimits limits);

} // namespace lumedrix
