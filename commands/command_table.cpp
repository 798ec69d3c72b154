#include "commands/command_table.h"

#include "commands/capture_commands.h"
#include "commands/dispatcher.h"
#include "commands/lockdown_commands.h"

namespace lumedrix {

CommandTable build_command_table()
{
    CommandTable table { command_wording(), {} };
    add_lockdown_commands(table.specs);
    add_capture_commands(table.specs);
    return table;
}

} // namespace lumedrix
