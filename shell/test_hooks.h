#pragma once

#include "commands/command.h"

#include <atomic>
#include <cstdint>

namespace lumedrix {

// Everything that test builds add to the shell table, in one place: how many calls reached native code
// (end-to-end tests prove with it that hostile frames reach nothing) and the loopback asset server's
// port. A build without test hooks adds no name.
class TestHooks {
public:
    explicit TestHooks(std::uint16_t asset_port);

    // The bridge counts each call that passed its origin check, from the GUI thread.
    void count_call() { m_calls.fetch_add(1, std::memory_order_relaxed); }

    // The handlers hold this object: it must outlive the dispatcher that runs them.
    void add_to(CommandTable& shell_table);

private:
    std::atomic<std::uint64_t> m_calls { 0 };
    // Reading the count is itself a call; the count leaves those reads out.
    std::uint64_t m_reads = 0;
    std::uint16_t m_asset_port;
};

} // namespace lumedrix
