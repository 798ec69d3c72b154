#include "lockdown/screenshot_blocker.h"

namespace lumedrix {

std::expected<void, std::string> ScreenshotBlocker::enable(
    WindowProtection& protection, NativeWindowHandle window)
{
    auto result = protection.set_protected(window, true);
    if (!result)
        return std::unexpected("Failed to enable screenshot protection: " + result.error());
    return {};
}

std::expected<void, std::string> ScreenshotBlocker::disable(
    WindowProtection& protection, NativeWindowHandle window)
{
    auto result = protection.set_protected(window, false);
    if (!result)
        return std::unexpected("Failed to disable screenshot protection: " + result.error());
    return {};
}

} // namespace lumedrix
