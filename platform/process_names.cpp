#include "platform/process_names.h"

namespace lumedrix {

namespace {

    std::string_view basename_of(std::string_view path)
    {
        auto const slash = path.rfind('/');
        return slash == std::string_view::npos ? path : path.substr(slash + 1);
    }

    std::optional<std::string_view> if_extends(std::string_view candidate, std::string_view comm)
    {
        if (!candidate.empty() && candidate.starts_with(comm))
            return candidate;
        return std::nullopt;
    }

} // namespace

std::optional<std::string_view> long_name_from_cmdline(std::string_view comm, CommandLine cmdline)
{
    std::string_view const data = cmdline.bytes;
    auto const nul = data.find('\0');
    std::string_view const argv0 = data.substr(0, nul);
    if (auto const name = if_extends(basename_of(argv0), comm))
        return name;
    // A process that rewrote its command line as one string ("name: worker") has no NUL between
    // its words: no NUL at all, or only the one that ends the whole command line.
    bool const single = nul == std::string_view::npos || (nul + 1 == data.size() && cmdline.complete);
    auto const space = argv0.find(' ');
    if (single && space != std::string_view::npos)
        return if_extends(basename_of(argv0.substr(0, space)), comm);
    return std::nullopt;
}

std::string resolve_long_name(
    std::string_view comm, std::optional<CommandLine> cmdline, std::optional<std::string_view> exe_target)
{
    if (cmdline) {
        if (auto const name = long_name_from_cmdline(comm, *cmdline))
            return std::string(*name);
    }
    if (exe_target) {
        std::string_view exe = *exe_target;
        constexpr std::string_view deleted = " (deleted)";
        if (exe.ends_with(deleted))
            exe.remove_suffix(deleted.size());
        // The link's target is a path, so its basename is never empty for a real executable.
        std::string_view const candidate = basename_of(exe);
        if (candidate.starts_with(comm))
            return std::string(candidate);
    }
    return std::string(comm);
}

} // namespace lumedrix
