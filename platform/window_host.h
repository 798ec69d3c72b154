#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace lumedrix {

// The platform's handle of a top-level window: an X11 Window id on Linux, an NSView* on macOS
// (what QWidget::winId() gives).
using NativeWindowHandle = std::uintptr_t;

// What commands may ask of the calling window. Every method is safe from any thread: requests
// are queued to the GUI thread and not waited for, so success means "accepted", not "done".
class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual std::expected<void, std::string> request_maximize() = 0;
    // Restores the window and puts its fixed 1280x720 size back.
    virtual std::expected<void, std::string> request_unmaximize() = 0;
    virtual NativeWindowHandle native_handle() const = 0;
};

} // namespace lumedrix
