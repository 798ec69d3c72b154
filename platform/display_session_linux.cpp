#include "platform/display_session.h"

#include <cstdlib>

namespace lumedrix {

std::optional<std::string> missing_display()
{
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY") || std::getenv("QT_QPA_PLATFORM"))
        return std::nullopt;
    return "no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set)";
}

} // namespace lumedrix
