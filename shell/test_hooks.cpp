#include "shell/test_hooks.h"

#include "app/build_config.h"

namespace lumedrix {

TestHooks::TestHooks(std::uint16_t asset_port)
    : m_asset_port(asset_port)
{
}

void TestHooks::add_to(CommandTable& shell_table)
{
    if (!build_config::test_hooks)
        return;
    shell_table.specs.push_back({ "test.dispatch_count", CommandKind::Synchronous, {},
        [this](CommandArgs const&, CommandContext&) -> CommandResult {
            ++m_reads;
            return Json(m_calls.load(std::memory_order_relaxed) - m_reads);
        } });
    shell_table.specs.push_back({ "test.asset_port", CommandKind::Synchronous, {},
        [this](CommandArgs const&, CommandContext&) -> CommandResult { return Json(m_asset_port); } });
}

} // namespace lumedrix
