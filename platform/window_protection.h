#pragma once

#include "platform/window_host.h"

#include <expected>
#include <memory>
#include <string>

namespace lumedrix {

// Keeps a window's contents out of other programs' screenshots, recordings and screen sharing.
class WindowProtection {
public:
    virtual ~WindowProtection() = default;

    // Whether this platform's protection is known to keep the window out of every capture path.
    // Where it is not, nothing may claim the window is protected; set_protected still succeeds
    // and applies whatever protection there is (none at all on some platforms).
    virtual bool supported() const = 0;
    // Switches the protection on or off. Safe from any thread: off the GUI thread the change is
    // queued and success means "accepted". The error is the platform's description, no prefix.
    virtual std::expected<void, std::string> set_protected(NativeWindowHandle window, bool on) = 0;
};

// This platform's implementation (shared; it holds no state).
std::shared_ptr<WindowProtection> system_window_protection();

} // namespace lumedrix
