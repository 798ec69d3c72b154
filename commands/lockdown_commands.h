#pragma once

#include "commands/command.h"

namespace lumedrix {

// Lockdown, blocked-application and environment-check commands.
void add_lockdown_commands(std::vector<CommandSpec>& table);

} // namespace lumedrix
