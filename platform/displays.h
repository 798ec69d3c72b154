#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace lumedrix {

// One monitor as the display system lists it, in global screen coordinates.
struct Monitor {
    std::uint32_t id = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    // "Display #" and a number; only used in error texts.
    std::string name;
};

// Packed RGBA8, rows without padding: rgba.size() == width * height * 4.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// A read-only view of packed RGBA8 pixels, so callers can encode memory they do not own.
struct RgbaView {
    std::uint8_t const* data = nullptr;
    int width = 0;
    int height = 0;
};

inline RgbaView view_of(RgbaImage const& image)
{
    return { image.rgba.data(), image.width, image.height };
}

// The monitors of the machine and their pixels. At most max_monitors are listed, in the
// system's own order. Implementations are safe to call from any thread.
class DisplayBackend {
public:
    static constexpr std::size_t max_monitors = 16;

    virtual ~DisplayBackend() = default;

    // The error is the display system's description of the failure.
    virtual std::expected<std::vector<Monitor>, std::string> list_monitors() = 0;

    // Fills `out` with everything on screen inside the monitor's rectangle. `out` is reused:
    // its buffer is only reallocated when it is too small.
    virtual std::expected<void, std::string> capture(Monitor const& monitor, RgbaImage& out) = 0;

    // True when a call waits for answers that the GUI thread's run loop delivers (ScreenCaptureKit's
    // completion handlers): such a backend must be called off the GUI thread, where waiting for
    // them cannot freeze the window or wait for nothing.
    virtual bool needs_free_gui_thread() const { return false; }
};

// The backend of this OS (XRandR + XShm on Linux, CoreGraphics on macOS). It connects lazily,
// on the first call, so creating it never fails.
std::unique_ptr<DisplayBackend> create_system_display_backend();

} // namespace lumedrix
