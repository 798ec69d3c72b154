#include "lockdown/app_state.h"
#include "capture_test_support.h"
#include "capture/base64.h"
#include "tests/support/base64_decode.h"
#include "capture/screen_capturer.h"
#include "commands/capture_commands.h"
#include "platform/window_host.h"

#include <gtest/gtest.h>

#include <map>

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

    class CaptureCommands : public testing::Test {
    protected:
        CaptureCommands()
        {
            auto backend = std::make_unique<FakeDisplayBackend>();
            fake = backend.get();
            add_capture_commands(table,
                std::make_shared<ScreenCapturer>(std::move(backend), std::make_unique<ScreenEncoder>(2)));
        }

        CommandResult call(std::string_view name)
        {
            for (auto const& spec : table)
                if (spec.name == name) {
                    EXPECT_EQ(spec.kind, CommandKind::Synchronous);
                    EXPECT_TRUE(spec.args.empty());
                    return std::get<CommandHandler>(spec.run)(CommandArgs {}, context);
                }
            ADD_FAILURE() << name << " is not in the table";
            return std::unexpected(std::string("missing"));
        }

        test::DecodedJpeg image_of(Json const& value)
        {
            EXPECT_TRUE(value.is_string());
            std::string const text = value.get<std::string>();
            EXPECT_TRUE(text.starts_with("/9j/")) << text.substr(0, 16);
            auto bytes = test::base64_decode(text);
            EXPECT_TRUE(bytes);
            auto decoded = bytes ? decode_jpeg(*bytes) : std::nullopt;
            EXPECT_TRUE(decoded);
            return decoded.value_or(test::DecodedJpeg {});
        }

        std::vector<CommandSpec> table;
        FakeDisplayBackend* fake = nullptr;
        AppState state;
        NullWindow window;
        CommandContext context { state, window };
    };

    TEST_F(CaptureCommands, EveryMonitorIsCapturedInOrderAtItsScaledSize)
    {
        fake->screens
            = { screen(7, 3024, 1964, { 230, 20, 20, 255 }), screen(3, 800, 600, { 20, 20, 230, 255 }) };
        auto all = call("capture_all_screens");
        ASSERT_TRUE(all) << all.error();
        ASSERT_TRUE(all->is_array());
        ASSERT_EQ(all->size(), 2u);
        auto first = image_of((*all)[0]);
        auto second = image_of((*all)[1]);
        EXPECT_EQ(std::pair(first.width, first.height), std::pair(960, 623));
        EXPECT_EQ(std::pair(second.width, second.height), std::pair(800, 600));
        EXPECT_GT(test::mean_rgb(first, 0, 0, first.width, first.height)[0], 220);
        EXPECT_GT(test::mean_rgb(second, 0, 0, second.width, second.height)[2], 220);
        EXPECT_EQ(fake->captured, (std::vector<std::string> { "Display #7", "Display #3" }));

        auto count = call("monitor_count");
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, Json(2));

        fake->captured.clear();
        auto one = call("capture_screen");
        ASSERT_TRUE(one) << one.error();
        auto only = image_of(*one);
        EXPECT_EQ(std::pair(only.width, only.height), std::pair(960, 623));
        EXPECT_EQ(fake->captured, (std::vector<std::string> { "Display #7" }));

        EXPECT_EQ(call("request_screen_permission"), Json(true));
    }

    TEST_F(CaptureCommands, SecondMonitorFailingAnswersOnlyItsError)
    {
        fake->screens = { screen(1, 1920, 1080, { 1, 2, 3, 255 }), screen(2, 1920, 1080, { 1, 2, 3, 255 }) };
        fake->screens[1].failure = "display went away";
        auto all = call("capture_all_screens");
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error(), "Capture failed on monitor Display #2: display went away");
        // The first monitor alone still works.
        EXPECT_TRUE(call("capture_screen"));
        EXPECT_EQ(call("request_screen_permission"), Json(true));
    }

    TEST_F(CaptureCommands, NoMonitors)
    {
        EXPECT_EQ(call("capture_all_screens"), Json::array());
        EXPECT_EQ(call("capture_screen"), (CommandResult(std::unexpected(std::string("No monitors found")))));
        EXPECT_EQ(call("monitor_count"), Json(0));
        EXPECT_EQ(call("request_screen_permission"), Json(false));
        EXPECT_TRUE(fake->captured.empty());
    }

    TEST_F(CaptureCommands, ListingFailure)
    {
        fake->screens = { screen(1, 1920, 1080, { 1, 2, 3, 255 }) };
        fake->listing_failure = "no X display: DISPLAY is not set";
        std::string const expected = "Failed to enumerate monitors: no X display: DISPLAY is not set";
        for (std::string_view name : { "capture_all_screens", "capture_screen", "monitor_count" }) {
            auto result = call(name);
            ASSERT_FALSE(result) << name;
            EXPECT_EQ(result.error(), expected) << name;
        }
        EXPECT_EQ(call("request_screen_permission"), Json(false));
        EXPECT_TRUE(fake->captured.empty());
    }

    TEST_F(CaptureCommands, FirstMonitorFailing)
    {
        fake->screens = { screen(1, 1920, 1080, { 1, 2, 3, 255 }), screen(2, 1920, 1080, { 1, 2, 3, 255 }) };
        fake->screens[0].failure = "BadMatch";
        auto one = call("capture_screen");
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error(), "Capture failed: BadMatch");
        auto all = call("capture_all_screens");
        ASSERT_FALSE(all);
        EXPECT_EQ(all.error(), "Capture failed on monitor Display #1: BadMatch");
        EXPECT_EQ(call("request_screen_permission"), Json(false));
    }

    TEST_F(CaptureCommands, EncoderFailureIsReportedAsIs)
    {
        // A monitor that reports no pixels cannot be encoded.
        fake->screens = { screen(1, 1920, 1080, { 1, 2, 3, 255 }), screen(2, 0, 0, { 1, 2, 3, 255 }) };
        for (std::string_view name : { "capture_all_screens" }) {
            auto result = call(name);
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().starts_with("JPEG encode failed: ")) << result.error();
        }
        std::swap(fake->screens[0], fake->screens[1]);
        auto one = call("capture_screen");
        ASSERT_FALSE(one);
        EXPECT_TRUE(one.error().starts_with("JPEG encode failed: ")) << one.error();
        // The trial capture itself worked, so permission is granted.
        EXPECT_EQ(call("request_screen_permission"), Json(true));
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
