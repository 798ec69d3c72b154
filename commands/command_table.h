#pragma once

#include "commands/command.h"

namespace lumedrix {

// Every native command the page can call, in one table.
CommandTable build_command_table();

} // namespace lumedrix
