#include "lockdown/app_state.h"
#include "capture_xvfb.h"
#include "capture/base64.h"
#include "tests/support/base64_decode.h"
#include "capture/screen_capturer.h"
#include "commands/capture_commands.h"
#include "platform/displays_x11.h"
#include "platform/window_host.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <array>

namespace lumedrix {
namespace {

    using test::Painter;
    using test::run_program;
    using test::ScopedDisplayEnv;
    using test::XvfbServer;

    constexpr int screen_width = 3024;
    constexpr int screen_height = 1964;
    constexpr unsigned long red = 0xdc1e1e;
    constexpr unsigned long blue = 0x1e1edc;
    constexpr unsigned long white = 0xffffff;

    struct Decoded {
        int width = 0;
        int height = 0;
        std::vector<std::uint8_t> rgb;

        std::array<double, 3> mean(int x0, int y0, int x1, int y1) const
        {
            std::array<double, 3> sum {};
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    for (std::size_t c = 0; c < 3; ++c)
                        sum[c] += rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3 + c];
            for (auto& s : sum)
                s /= double(x1 - x0) * double(y1 - y0);
            return sum;
        }
    };

    Decoded decode(Json const& base64)
    {
        Decoded out;
        auto bytes = test::base64_decode(base64.get<std::string>());
        EXPECT_TRUE(bytes);
        if (!bytes)
            return out;
        tjhandle handle = tjInitDecompress();
        int subsampling = 0;
        int colorspace = 0;
        if (tjDecompressHeader3(
                handle, bytes->data(), bytes->size(), &out.width, &out.height, &subsampling, &colorspace)
            == 0) {
            out.rgb.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
            EXPECT_EQ(tjDecompress2(handle, bytes->data(), bytes->size(), out.rgb.data(), out.width, 0,
                          out.height, TJPF_RGB, 0),
                0);
        } else {
            ADD_FAILURE() << "not a JPEG";
        }
        tjDestroy(handle);
        return out;
    }

    void expect_colour(std::array<double, 3> mean, unsigned long rgb, std::string const& where)
    {
        EXPECT_NEAR(mean[0], double((rgb >> 16) & 0xff), 6) << where;
        EXPECT_NEAR(mean[1], double((rgb >> 8) & 0xff), 6) << where;
        EXPECT_NEAR(mean[2], double(rgb & 0xff), 6) << where;
    }

    class NullWindow final : public WindowHost {
    public:
        std::expected<void, std::string> request_maximize() override { return {}; }
        std::expected<void, std::string> request_unmaximize() override { return {}; }
        NativeWindowHandle native_handle() const override { return 0; }
    };

    // Left half red with a white block in its top-left quarter, right half blue: orientation, the
    // split and each monitor's own content all show in the images.
    class CaptureOnXvfb : public testing::TestWithParam<X11Transfer> {
    protected:
        void SetUp() override
        {
            ASSERT_TRUE(server.running()) << "Xvfb did not start";
            env.emplace(server.display());
            painter.emplace(server.display());
            ASSERT_TRUE(painter->ok());
            painter->fill(0, 0, screen_width / 2, screen_height, red);
            painter->fill(screen_width / 2, 0, screen_width / 2, screen_height, blue);
            painter->fill(0, 0, screen_width / 4, screen_height / 2, white);
            std::vector<CommandSpec> commands;
            add_capture_commands(commands,
                std::make_shared<ScreenCapturer>(
                    create_x11_display_backend(GetParam()), std::make_unique<ScreenEncoder>()));
            table = std::move(commands);
        }

        CommandResult call(std::string_view name)
        {
            for (auto const& spec : table)
                if (spec.name == name)
                    return std::get<CommandHandler>(spec.run)(CommandArgs {}, context);
            return std::unexpected(std::string("missing ") + std::string(name));
        }

        void split_into_two_monitors()
        {
            int const half = screen_width / 2;
            std::string const geometry_left
                = std::to_string(half) + "/400x" + std::to_string(screen_height) + "/300+0+0";
            std::string const geometry_right = std::to_string(half) + "/400x" + std::to_string(screen_height)
                + "/300+" + std::to_string(half) + "+0";
            // The left one takes over the output, so the automatic whole-screen monitor disappears.
            ASSERT_EQ(run_program({ "xrandr", "--setmonitor", "Left", geometry_left, "screen" }), 0);
            ASSERT_EQ(run_program({ "xrandr", "--setmonitor", "Right", geometry_right, "none" }), 0);
        }

        void back_to_one_monitor()
        {
            ASSERT_EQ(run_program({ "xrandr", "--delmonitor", "Left" }), 0);
            ASSERT_EQ(run_program({ "xrandr", "--delmonitor", "Right" }), 0);
        }

        void expect_whole_screen(CommandResult const& all)
        {
            ASSERT_TRUE(all) << all.error();
            ASSERT_EQ(all->size(), 1u);
            Decoded const image = decode((*all)[0]);
            ASSERT_EQ(std::pair(image.width, image.height), std::pair(960, 623));
            expect_colour(image.mean(10, 10, 230, 300), white, "top-left quarter");
            expect_colour(image.mean(250, 320, 470, 610), red, "left half");
            expect_colour(image.mean(490, 10, 950, 610), blue, "right half");
        }

        XvfbServer server { screen_width, screen_height };
        std::optional<ScopedDisplayEnv> env;
        std::optional<Painter> painter;
        std::vector<CommandSpec> table;
        AppState state;
        NullWindow window;
        CommandContext context { state, window };
    };

    TEST_P(CaptureOnXvfb, ImagesFollowTheMonitorLayout)
    {
        EXPECT_EQ(call("monitor_count"), Json(1));
        expect_whole_screen(call("capture_all_screens"));

        split_into_two_monitors();
        EXPECT_EQ(call("monitor_count"), Json(2));
        auto all = call("capture_all_screens");
        ASSERT_TRUE(all) << all.error();
        ASSERT_EQ(all->size(), 2u);
        PixelSize const each = screen_image_size({ screen_width / 2, screen_height });
        ASSERT_EQ(each, (PixelSize { 960, 1246 }));
        Decoded const left = decode((*all)[0]);
        Decoded const right = decode((*all)[1]);
        ASSERT_EQ(std::pair(left.width, left.height), std::pair(each.width, each.height));
        ASSERT_EQ(std::pair(right.width, right.height), std::pair(each.width, each.height));
        expect_colour(left.mean(10, 10, 470, 610), white, "left monitor, top-left");
        expect_colour(left.mean(490, 10, 950, 610), red, "left monitor, top-right");
        expect_colour(left.mean(10, 640, 950, 1236), red, "left monitor, bottom");
        expect_colour(right.mean(0, 0, right.width, right.height), blue, "right monitor");

        auto first = call("capture_screen");
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, (*all)[0]) << "capture_screen is the first monitor";
        EXPECT_EQ(call("request_screen_permission"), Json(true));

        back_to_one_monitor();
        EXPECT_EQ(call("monitor_count"), Json(1));
        expect_whole_screen(call("capture_all_screens"));
    }

    TEST_P(CaptureOnXvfb, MonitorReachingPastTheScreenIsCutToIt)
    {
        // RandR accepts a monitor that hangs off the right edge; only its on-screen part has pixels.
        ASSERT_EQ(run_program({ "xrandr", "--setmonitor", "Wide", "2000/400x1964/300+2024+0", "none" }), 0);
        auto all = call("capture_all_screens");
        ASSERT_TRUE(all) << all.error();
        ASSERT_EQ(all->size(), 2u);
        Decoded const wide = decode((*all)[0]);
        PixelSize const visible = screen_image_size({ screen_width - 2024, screen_height });
        EXPECT_EQ(std::pair(wide.width, wide.height), std::pair(visible.width, visible.height));
        expect_colour(wide.mean(0, 0, wide.width, wide.height), blue, "visible part");
        ASSERT_EQ(run_program({ "xrandr", "--delmonitor", "Wide" }), 0);
    }

    INSTANTIATE_TEST_SUITE_P(Transfers, CaptureOnXvfb,
        testing::Values(X11Transfer::SharedMemory, X11Transfer::Plain),
        [](testing::TestParamInfo<X11Transfer> const& param) {
            return param.param == X11Transfer::SharedMemory ? std::string("SharedMemory")
                                                            : std::string("Plain");
        });

    TEST(CaptureWithoutX, ListingFailsWithTheCause)
    {
        ScopedDisplayEnv no_display(std::nullopt);
        std::vector<CommandSpec> table;
        add_capture_commands(table);
        AppState state;
        NullWindow window;
        CommandContext context { state, window };
        auto run = [&](std::string_view name) {
            for (auto const& spec : table)
                if (spec.name == name)
                    return std::get<CommandHandler>(spec.run)(CommandArgs {}, context);
            return CommandResult(std::unexpected(std::string("missing")));
        };
        for (std::string_view name : { "monitor_count", "capture_screen", "capture_all_screens" }) {
            auto result = run(name);
            ASSERT_FALSE(result) << name;
            EXPECT_TRUE(result.error().starts_with("Failed to enumerate monitors: no X display"))
                << result.error();
        }
        EXPECT_EQ(run("request_screen_permission"), Json(false));
    }

    TEST(CaptureWithoutX, ServerGoingAwayIsAnErrorAndTheNextServerIsUsed)
    {
        ScreenCapturer capturer(create_system_display_backend(), std::make_unique<ScreenEncoder>(2));
        {
            // Tests running beside this one start their servers on the lowest free numbers, so the
            // number of a server that stops is soon taken again, and "gone" would reach another test's
            // screens. A number far above theirs stays free once this server has stopped.
            std::optional<XvfbServer> first;
            for (int number = 4000 + ::getpid() % 1000; !first || !first->running(); ++number) {
                ASSERT_LT(number, 6000) << "no free display number";
                first.emplace(1280, 800, number);
            }
            ScopedDisplayEnv env(first->display());
            EXPECT_EQ(capturer.monitor_count(), std::size_t(1));
            ASSERT_TRUE(capturer.capture_all_screens());
            first->stop();
            auto gone = capturer.capture_all_screens();
            ASSERT_FALSE(gone);
            EXPECT_TRUE(gone.error().starts_with("Failed to enumerate monitors: ")) << gone.error();
            EXPECT_FALSE(capturer.request_screen_permission());
        }
        XvfbServer second(1920, 1080);
        ASSERT_TRUE(second.running());
        ScopedDisplayEnv env(second.display());
        auto all = capturer.capture_all_screens();
        ASSERT_TRUE(all) << all.error();
        ASSERT_EQ(all->size(), 1u);
        Decoded const image = decode((*all)[0]);
        EXPECT_EQ(std::pair(image.width, image.height), std::pair(960, 540));
    }

} // namespace
} // namespace lumedrix
