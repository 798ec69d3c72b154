#include "platform/display_session.h"

namespace lumedrix {

// Not compiled here (Linux build machines). A macOS login session always has its window server.
std::optional<std::string> missing_display()
{
    return std::nullopt;
}

} // namespace lumedrix
