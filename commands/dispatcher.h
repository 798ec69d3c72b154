#pragma once

#include "commands/command.h"

#include <optional>

namespace lumedrix {

// Where commands run. The shell backs this with a QThreadPool and the Qt event loop; tests back it
// with plain queues.
class Executor {
public:
    virtual ~Executor() = default;
    // Runs `work` on a worker thread.
    virtual void run_async(std::function<void()> work) = 0;
    // Runs `work` on the GUI thread, later.
    virtual void post_to_gui(std::function<void()> work) = 0;
};

using Resolver = std::function<void(CommandResult)>;

// Matches a call against the command table, decodes its arguments and runs it. Every call is answered
// exactly once through its resolver: synchronous commands before dispatch() returns, asynchronous ones
// later on the GUI thread. The dispatcher keeps no state between calls.
class Dispatcher {
public:
    Dispatcher(std::vector<CommandSpec> table, Executor& executor);

    // `context` and the executor must outlive every asynchronous call (the shell's state, window and
    // executor do); the dispatcher itself need not.
    void dispatch(std::string_view name, Json const& args, CommandContext context, Resolver resolve) const;

    std::optional<CommandKind> kind_of(std::string_view name) const;

private:
    CommandSpec const* find(std::string_view name) const;

    std::vector<CommandSpec> m_table;
    Executor& m_executor;
};

// Exposed for tests: argument decoding with the exact error texts.
std::expected<CommandArgs, std::string> decode_args(CommandSpec const& spec, Json const& args);

} // namespace lumedrix
