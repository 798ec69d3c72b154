#pragma once

#include "commands/command.h"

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

// The two tables a call can name: the program's commands and the shell's own facilities.
enum class TableId {
    Commands,
    Shell,
};

// Matches a call against one table, decodes its arguments and runs it. Every call is answered exactly
// once through its resolver: synchronous commands before dispatch() returns, asynchronous ones later on
// the GUI thread, answered-later ones whenever their handler answers (a handler that throws, or drops its
// resolver unanswered, is answered with the table's failure text). The dispatcher keeps no state between
// calls.
class Dispatcher {
public:
    // A malformed table (a name twice, a handler that does not fit its kind) is a programming error:
    // std::invalid_argument, before anything runs.
    Dispatcher(CommandTable commands, CommandTable shell, Executor& executor);

    // `context` and the executor must outlive every asynchronous call (the shell's state, window and
    // executor do); the dispatcher itself need not.
    void dispatch(TableId table, std::string_view name, Json const& args, CommandContext context,
        Resolver resolve) const;

private:
    CommandTable const& table(TableId id) const;

    CommandTable m_commands;
    CommandTable m_shell;
    Executor& m_executor;
};

// Exposed for tests: argument decoding, with what went wrong for the table's wording.
std::expected<CommandArgs, ArgProblem> decode_args(CommandSpec const& spec, Json const& args);

} // namespace lumedrix
