#pragma once

#include "commands/command.h"

namespace lumedrix {

// Every native command the page can call, in one table.
std::vector<CommandSpec> build_command_table();

} // namespace lumedrix
