#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lumedrix {

// The start of a process's command line as read from the system: argv[0], perhaps more.
struct CommandLine {
    std::string_view bytes;
    bool complete; // the read reached the end of the command line
};

// The full name of a process whose short name (`comm`) may have been cut at 15 bytes: the basename of
// argv[0], or else of the first word of a command line rewritten as one string ("name: worker"), or
// else of the executable's path (`exe_target`, without a " (deleted)" suffix), whichever starts with
// comm; comm itself when none does (a process that renamed itself wants to be called by comm).
// Missing sources (unreadable) are left out.
std::string resolve_long_name(
    std::string_view comm, std::optional<CommandLine> cmdline, std::optional<std::string_view> exe_target);

// The command line's part of the above alone, so that the executable's link need only be read when
// the command line does not tell.
std::optional<std::string_view> long_name_from_cmdline(std::string_view comm, CommandLine cmdline);

} // namespace lumedrix
