#pragma once

#include "commands/command.h"
#include "capture/screen_encoder.h"
#include "platform/displays.h"

#include <memory>
#include <mutex>

namespace lumedrix {

// What the capture commands share between calls: the display connection, the encoder's threads
// and every scratch buffer. Nothing that a call produces is kept for the next one.
class ScreenCapturer {
public:
    ScreenCapturer(std::unique_ptr<DisplayBackend> backend, std::unique_ptr<ScreenEncoder> encoder);

    CommandResult monitor_count();
    CommandResult capture_screen();
    CommandResult capture_all_screens();
    CommandResult request_screen_permission();

private:
    std::expected<std::string, std::string> encode(RgbaImage const& capture);

    std::mutex m_mutex; // one capture at a time: the capture buffer is reused
    std::unique_ptr<DisplayBackend> m_backend;
    std::unique_ptr<ScreenEncoder> m_encoder;
    RgbaImage m_capture;
};

// The four capture commands over this OS's display backend, which connects on the first call.
void add_capture_commands(std::vector<CommandSpec>& table);

// The same commands over a given capturer (tests use a fake backend).
void add_capture_commands(std::vector<CommandSpec>& table, std::shared_ptr<ScreenCapturer> capturer);

} // namespace lumedrix
