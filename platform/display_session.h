#pragma once

#include <optional>
#include <string>

namespace lumedrix {

// Why this session has no display to open the window on, or nothing when it has one. Qt's own report
// of a missing display is several lines and an abort; start-up says this once, plainly, instead.
std::optional<std::string> missing_display();

} // namespace lumedrix
