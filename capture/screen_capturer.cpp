#include "capture/screen_capturer.h"

#include "capture/base64.h"

namespace lumedrix {

ScreenCapturer::ScreenCapturer(
    std::unique_ptr<DisplayBackend> backend, std::unique_ptr<ScreenEncoder> encoder)
    : m_backend(std::move(backend))
    , m_encoder(std::move(encoder))
{
}

std::expected<std::string, std::string> ScreenCapturer::encode(RgbaImage const& capture)
{
    auto jpeg = m_encoder->encode_screen_as_jpeg(view_of(capture));
    if (!jpeg)
        return std::unexpected(jpeg.error());
    return base64_encode(*jpeg);
}

std::expected<std::size_t, std::string> ScreenCapturer::monitor_count()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors)
        return std::unexpected("Failed to enumerate monitors: " + monitors.error());
    return monitors->size();
}

std::expected<std::string, std::string> ScreenCapturer::capture_screen()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors)
        return std::unexpected("Failed to enumerate monitors: " + monitors.error());
    if (monitors->empty())
        return std::unexpected(std::string("No monitors found"));
    if (auto captured = m_backend->capture(monitors->front(), m_capture); !captured)
        return std::unexpected("Capture failed: " + captured.error());
    return encode(m_capture);
}

std::expected<std::vector<std::string>, std::string> ScreenCapturer::capture_all_screens()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors)
        return std::unexpected("Failed to enumerate monitors: " + monitors.error());
    std::vector<std::string> images;
    images.reserve(monitors->size());
    for (Monitor const& monitor : *monitors) {
        if (auto captured = m_backend->capture(monitor, m_capture); !captured)
            return std::unexpected("Capture failed on monitor " + monitor.name + ": " + captured.error());
        auto image = encode(m_capture);
        if (!image)
            return std::unexpected(image.error());
        images.push_back(std::move(*image));
    }
    return images;
}

bool ScreenCapturer::request_screen_permission()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors || monitors->empty())
        return false;
    return m_backend->capture(monitors->front(), m_capture).has_value();
}

std::shared_ptr<ScreenCapturer> system_screen_capturer()
{
    return std::make_shared<ScreenCapturer>(create_system_display_backend(), std::make_unique<ScreenEncoder>());
}

} // namespace lumedrix
