#include "lockdown/app_state.h"
#include "capture_test_support.h"
#include "capture/base64.h"
#include "tests/support/base64_decode.h"
#include "capture/screen_capturer.h"
#include "commands/capture_commands.h"
#include "platform/window_host.h"

#include <gtest/gtest.h>

#include <map>
#include <variant>

namespace lumedrix {
namespace {

    using test::decode_jpeg;
    using test::solid_image;

    // Monitors with fixed contents; any monitor, or the listing itself, can be told to fail.
    class FakeDisplayBackend final : public DisplayBackend {
    public:
        struct Screen {
            Monitor monitor;
            std::array<std::uint8_t, 4> colour;
            std::optional<std::string> failure;
        };

        std::vector<Screen> screens;
        std::optional<std::string> listing_failure;
        std::vector<std::string> captured; // names, in call order
        bool needs_free_gui = false;

        bool needs_free_gui_thread() const override { return needs_free_gui; }

        std::expected<std::vector<Monitor>, std::string> list_monitors() override
        {
            if (listing_failure)
                return std::unexpected(*listing_failure);
            std::vector<Monitor> monitors;
            for (auto const& screen : screens)
                monitors.push_back(screen.monitor);
            return monitors;
        }

        std::expected<void, std::string> capture(Monitor const& monitor, RgbaImage& out) override
        {
            captured.push_back(monitor.name);
            for (auto const& screen : screens) {
                if (screen.monitor.id != monitor.id)
                    continue;
                if (screen.failure)
                    return std::unexpected(*screen.failure);
                out = solid_image(monitor.width, monitor.height, screen.colour);
                return {};
            }
            return std::unexpected(std::string("no such monitor"));
        }
    };

    class NullWindow final : public WindowHost {
    public:
        std::expected<void, std::string> request_maximize() override { return {}; }
        std::expected<void, std::string> request_unmaximize() override { return {}; }
        NativeWindowHandle native_handle() const override { return 0; }
    };

    FakeDisplayBackend::Screen screen(
        std::uint32_t id, int width, int height, std::array<std::uint8_t, 4> colour)
    {
        return { { id, 0, 0, width, height, "Display #" + std::to_string(id) }, colour, std::nullopt };
    }

    // What one command should answer: an exact error text (or its start), a value, or images given
    // by size and colour, in order (capture_screen's one image is a list of one).
    struct Image {
        int width;
        int height;
        std::array<int, 3> colour;
    };
    struct Answer {
        std::variant<std::string, Json, std::vector<Image>> expected;
        bool error_is_prefix = false;
    };
    Answer error(std::string text) { return { std::move(text) }; }
    Answer error_starting(std::string text) { return { std::move(text), true }; }
    Answer value(Json json) { return { std::move(json) }; }
    Answer images(std::vector<Image> list) { return { std::move(list) }; }

    test::DecodedJpeg image_of(Json const& value)
    {
        EXPECT_TRUE(value.is_string());
        std::string const text = value.is_string() ? value.get<std::string>() : std::string();
        EXPECT_TRUE(text.starts_with("/9j/")) << text.substr(0, 16);
        auto bytes = test::base64_decode(text);
        EXPECT_TRUE(bytes);
        auto decoded = bytes ? decode_jpeg(*bytes) : std::nullopt;
        EXPECT_TRUE(decoded);
        return decoded.value_or(test::DecodedJpeg {});
    }

    void expect_answer(CommandResult const& got, Answer const& want, std::string_view command)
    {
        SCOPED_TRACE(command);
        if (auto const* text = std::get_if<std::string>(&want.expected)) {
            ASSERT_FALSE(got.has_value()) << "answered " << got->dump().substr(0, 80);
            if (want.error_is_prefix)
                EXPECT_TRUE(got.error().starts_with(*text)) << got.error();
            else
                EXPECT_EQ(got.error(), *text);
            return;
        }
        ASSERT_TRUE(got.has_value()) << got.error();
        if (auto const* json = std::get_if<Json>(&want.expected)) {
            EXPECT_EQ(*got, *json);
            return;
        }
        auto const& list = std::get<std::vector<Image>>(want.expected);
        Json const all = command == "capture_screen" ? Json::array({ *got }) : *got;
        ASSERT_TRUE(all.is_array());
        ASSERT_EQ(all.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            auto const image = image_of(all[i]);
            EXPECT_EQ(std::pair(image.width, image.height), std::pair(list[i].width, list[i].height)) << "image " << i;
            auto const mean = test::mean_rgb(image, 0, 0, image.width, image.height);
            for (std::size_t c = 0; c < 3; ++c)
                EXPECT_NEAR(mean[c], list[i].colour[c], 8.0) << "image " << i << " channel " << c;
        }
    }

    // Screens in; the answer of each of the four commands out, and which monitors a full capture read.
    TEST(CaptureCommands, AnswerForEveryScreenLayoutAndFailure)
    {
        auto failing = [](FakeDisplayBackend::Screen s, std::string why) {
            s.failure = std::move(why);
            return s;
        };
        std::array<std::uint8_t, 4> const red { 230, 20, 20, 255 };
        std::array<std::uint8_t, 4> const blue { 20, 20, 230, 255 };
        std::array<std::uint8_t, 4> const dark { 1, 2, 3, 255 };
        std::string const no_display = "Failed to enumerate monitors: no X display: DISPLAY is not set";
        struct Row {
            char const* label;
            std::vector<FakeDisplayBackend::Screen> screens;
            std::optional<std::string> listing_failure;
            Answer all;
            Answer one;
            Answer count;
            bool permission;
            std::vector<std::string> read_by_all;
        };
        Row const rows[] = {
            { "EveryMonitorInOrderAtItsScaledSize", { screen(7, 3024, 1964, red), screen(3, 800, 600, blue) }, {},
                images({ { 960, 623, { 230, 20, 20 } }, { 800, 600, { 20, 20, 230 } } }),
                images({ { 960, 623, { 230, 20, 20 } } }), value(2), true, { "Display #7", "Display #3" } },
            { "NoMonitors", {}, {}, value(Json::array()), error("No monitors found"), value(0), false, {} },
            { "ListingFails", { screen(1, 1920, 1080, dark) }, "no X display: DISPLAY is not set", error(no_display),
                error(no_display), error(no_display), false, {} },
            { "FirstMonitorFails", { failing(screen(1, 1920, 1080, dark), "BadMatch"), screen(2, 1920, 1080, dark) },
                {}, error("Capture failed on monitor Display #1: BadMatch"), error("Capture failed: BadMatch"),
                value(2), false, { "Display #1" } },
            { "SecondMonitorFails",
                { screen(1, 1920, 1080, dark), failing(screen(2, 1920, 1080, dark), "display went away") }, {},
                error("Capture failed on monitor Display #2: display went away"),
                images({ { 960, 540, { 1, 2, 3 } } }), value(2), true, { "Display #1", "Display #2" } },
            // A monitor that reports no pixels cannot be encoded; its trial capture still worked.
            { "SecondMonitorCannotBeEncoded", { screen(1, 1920, 1080, dark), screen(2, 0, 0, dark) }, {},
                error_starting("JPEG encode failed: "), images({ { 960, 540, { 1, 2, 3 } } }), value(2), true,
                { "Display #1", "Display #2" } },
            { "FirstMonitorCannotBeEncoded", { screen(1, 0, 0, dark), screen(2, 1920, 1080, dark) }, {},
                error_starting("JPEG encode failed: "), error_starting("JPEG encode failed: "), value(2), true,
                { "Display #1" } },
        };
        for (auto const& row : rows) {
            SCOPED_TRACE(row.label);
            auto backend = std::make_unique<FakeDisplayBackend>();
            auto* fake = backend.get();
            fake->screens = row.screens;
            fake->listing_failure = row.listing_failure;
            std::vector<CommandSpec> table;
            add_capture_commands(
                table, std::make_shared<ScreenCapturer>(std::move(backend), std::make_unique<ScreenEncoder>(2)));
            AppState state;
            NullWindow window;
            CommandContext context { state, window };
            auto call = [&](std::string_view name) -> CommandResult {
                auto const spec = std::ranges::find(table, name, &CommandSpec::name);
                if (spec == table.end()) {
                    ADD_FAILURE() << name << " is not in the table";
                    return std::unexpected(std::string("missing"));
                }
                EXPECT_TRUE(spec->args.empty()) << name;
                return std::get<CommandHandler>(spec->run)(CommandArgs {}, context);
            };

            expect_answer(call("capture_all_screens"), row.all, "capture_all_screens");
            EXPECT_EQ(fake->captured, row.read_by_all);
            fake->captured.clear();
            expect_answer(call("capture_screen"), row.one, "capture_screen");
            // The first monitor only, when there is one to read.
            std::vector<std::string> const first = row.listing_failure || row.screens.empty()
                ? std::vector<std::string> {}
                : std::vector<std::string> { row.screens.front().monitor.name };
            EXPECT_EQ(fake->captured, first);
            expect_answer(call("monitor_count"), row.count, "monitor_count");
            EXPECT_EQ(call("request_screen_permission"), CommandResult(Json(row.permission)));
        }
    }

    // A backend that waits for the GUI thread's run loop would wait for nothing if called on it.
    TEST(CaptureCommandKinds, FollowWhetherTheBackendNeedsAFreeGuiThread)
    {
        for (bool const needs_free_gui : { false, true }) {
            auto backend = std::make_unique<FakeDisplayBackend>();
            backend->needs_free_gui = needs_free_gui;
            std::vector<CommandSpec> table;
            add_capture_commands(
                table, std::make_shared<ScreenCapturer>(std::move(backend), std::make_unique<ScreenEncoder>(1)));
            ASSERT_EQ(table.size(), 4u);
            for (auto const& spec : table)
                EXPECT_EQ(spec.kind, needs_free_gui ? CommandKind::Asynchronous : CommandKind::Synchronous)
                    << spec.name;
        }
    }

} // namespace
} // namespace lumedrix
