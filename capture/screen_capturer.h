#pragma once

#include "capture/screen_encoder.h"
#include "platform/displays.h"

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumedrix {

// What the capture commands share between calls: the display connection, the encoder's threads
// and every scratch buffer. Nothing that a call produces is kept for the next one. Images are the
// Base64 text of one JPEG each; errors are the user-facing texts.
class ScreenCapturer {
public:
    ScreenCapturer(std::unique_ptr<DisplayBackend> backend, std::unique_ptr<ScreenEncoder> encoder);

    std::expected<std::size_t, std::string> monitor_count();
    // The first monitor's image.
    std::expected<std::string, std::string> capture_screen();
    // One image per monitor, in the backend's order.
    std::expected<std::vector<std::string>, std::string> capture_all_screens();
    // Whether the first monitor can be captured at all.
    bool request_screen_permission();
    // Whether the backend waits for the GUI thread's run loop, so must be called off that thread.
    bool needs_free_gui_thread() const { return m_backend->needs_free_gui_thread(); }

private:
    std::expected<std::string, std::string> encode(RgbaImage const& capture);

    std::mutex m_mutex; // one capture at a time: the capture buffer is reused
    std::unique_ptr<DisplayBackend> m_backend;
    std::unique_ptr<ScreenEncoder> m_encoder;
    RgbaImage m_capture;
};

// The capturer over this OS's display backend, which connects on the first call.
std::shared_ptr<ScreenCapturer> system_screen_capturer();

} // namespace lumedrix
