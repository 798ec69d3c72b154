#include "commands/capture_commands.h"

#include "capture/screen_capturer.h"

namespace lumedrix {

namespace {

    template<typename T>
    CommandResult to_json(std::expected<T, std::string> result)
    {
        if (!result)
            return std::unexpected(std::move(result.error()));
        return Json(std::move(*result));
    }

} // namespace

void add_capture_commands(std::vector<CommandSpec>& table, std::shared_ptr<ScreenCapturer> capturer)
{
    CommandKind const kind
        = capturer->needs_free_gui_thread() ? CommandKind::Asynchronous : CommandKind::Synchronous;
    // The table owns the capturer: its display connection and encoder threads end with the table.
    table.push_back({ "monitor_count", kind, {},
        [capturer](CommandArgs const&, CommandContext&) { return to_json(capturer->monitor_count()); } });
    table.push_back({ "capture_screen", kind, {},
        [capturer](CommandArgs const&, CommandContext&) { return to_json(capturer->capture_screen()); } });
    table.push_back({ "capture_all_screens", kind, {},
        [capturer](CommandArgs const&, CommandContext&) { return to_json(capturer->capture_all_screens()); } });
    table.push_back({ "request_screen_permission", kind, {},
        [capturer](CommandArgs const&, CommandContext&) -> CommandResult {
            return Json(capturer->request_screen_permission());
        } });
}

void add_capture_commands(std::vector<CommandSpec>& table)
{
    add_capture_commands(table, system_screen_capturer());
}

} // namespace lumedrix
