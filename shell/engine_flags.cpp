#include "shell/engine_flags.h"

#include <cstdlib>

namespace lumedrix {

std::string with_shell_engine_flags(std::string_view given)
{
    std::string flags(given);
    if (!flags.empty() && flags.back() != ' ')
        flags += ' ';
    flags += shell_engine_flags;
    return flags;
}

void apply_shell_engine_flags()
{
    char const* given = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
    ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", with_shell_engine_flags(given ? given : "").c_str(), 1);
}

} // namespace lumedrix
