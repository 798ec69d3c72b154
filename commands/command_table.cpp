#include "commands/command_table.h"

#include "commands/capture_commands.h"
#include "commands/lockdown_commands.h"

namespace lumedrix {

std::vector<CommandSpec> build_command_table()
{
    std::vector<CommandSpec> table;
    add_lockdown_commands(table);
    add_capture_commands(table);
    return table;
}

} // namespace lumedrix
