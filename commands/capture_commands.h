#pragma once

#include "commands/command.h"

#include <memory>

namespace lumedrix {

class ScreenCapturer;

// The four capture commands over this OS's display backend, which connects on the first call.
void add_capture_commands(std::vector<CommandSpec>& table);

// The same commands over a given capturer (tests use a fake backend).
void add_capture_commands(std::vector<CommandSpec>& table, std::shared_ptr<ScreenCapturer> capturer);

} // namespace lumedrix
