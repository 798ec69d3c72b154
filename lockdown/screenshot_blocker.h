#pragma once

#include "platform/window_protection.h"

#include <expected>
#include <string>

namespace lumedrix {

// Turns the content protection of one window on and off. Holds no state: the window carries
// its setting. Callable from any thread; off the GUI thread the change is queued.
struct ScreenshotBlocker {
    static std::expected<void, std::string> enable(WindowProtection& protection, NativeWindowHandle window);
    static std::expected<void, std::string> disable(WindowProtection& protection, NativeWindowHandle window);
};

} // namespace lumedrix
