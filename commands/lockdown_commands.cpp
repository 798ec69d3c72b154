#include "commands/lockdown_commands.h"

#include "app/app_state.h"
#include "lockdown/lockdown_state.h"

namespace lumedrix {

namespace {

CommandResult get_lockdown_state(CommandArgs const&, CommandContext& context)
{
    bool active;
    {
        std::lock_guard lock(context.state.lockdown_active_mutex);
        active = context.state.lockdown_active;
    }
    return LockdownState { active, active, active, false }.to_json();
}

} // namespace

void add_lockdown_commands(std::vector<CommandSpec>& table)
{
    table.push_back({ "get_lockdown_state", CommandKind::Synchronous, {}, get_lockdown_state });
}

} // namespace lumedrix
