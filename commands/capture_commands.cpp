#include "commands/capture_commands.h"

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

CommandResult ScreenCapturer::monitor_count()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors)
        return std::unexpected("Failed to enumerate monitors: " + monitors.error());
    return Json(monitors->size());
}

CommandResult ScreenCapturer::capture_screen()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors)
        return std::unexpected("Failed to enumerate monitors: " + monitors.error());
    if (monitors->empty())
        return std::unexpected(std::string("No monitors found"));
    if (auto captured = m_backend->capture(monitors->front(), m_capture); !captured)
        return std::unexpected("Capture failed: " + captured.error());
    auto image = encode(m_capture);
    if (!image)
        return std::unexpected(image.error());
    return Json(std::move(*image));
}

CommandResult ScreenCapturer::capture_all_screens()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors)
        return std::unexpected("Failed to enumerate monitors: " + monitors.error());
    Json images = Json::array();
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

CommandResult ScreenCapturer::request_screen_permission()
{
    std::lock_guard lock(m_mutex);
    auto monitors = m_backend->list_monitors();
    if (!monitors || monitors->empty())
        return Json(false);
    return Json(m_backend->capture(monitors->front(), m_capture).has_value());
}

void add_capture_commands(std::vector<CommandSpec>& table, std::shared_ptr<ScreenCapturer> capturer)
{
    // The table owns the capturer: its display connection and encoder threads end with the table.
    table.push_back({ "monitor_count", CommandKind::Synchronous, {},
        [capturer](CommandArgs const&, CommandContext&) { return capturer->monitor_count(); } });
    table.push_back({ "capture_screen", CommandKind::Synchronous, {},
        [capturer](CommandArgs const&, CommandContext&) { return capturer->capture_screen(); } });
    table.push_back({ "capture_all_screens", CommandKind::Synchronous, {},
        [capturer](CommandArgs const&, CommandContext&) { return capturer->capture_all_screens(); } });
    table.push_back({ "request_screen_permission", CommandKind::Synchronous, {},
        [capturer](CommandArgs const&, CommandContext&) { return capturer->request_screen_permission(); } });
}

void add_capture_commands(std::vector<CommandSpec>& table)
{
    add_capture_commands(table,
        std::make_shared<ScreenCapturer>(create_system_display_backend(), std::make_unique<ScreenEncoder>()));
}

} // namespace lumedrix
