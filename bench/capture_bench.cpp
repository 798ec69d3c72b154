// The screen-image pipeline: capture (RGBA in memory) -> scale to 960 wide -> JPEG q75 4:4:4 ->
// Base64, against its floor (one memcpy of the input plus the TurboJPEG encode of the output),
// and one full capture_all_screens under a private Xvfb. bench/capture_peers.sh runs this with
// --fixture-dir=DIR so Pillow and libvips get the very same pixels.

#include "../tests/functional/capture_xvfb.h"
#include "lockdown/app_state.h"
#include "capture/base64.h"
#include "capture/screen_capturer.h"
#include "commands/capture_commands.h"
#include "capture/screen_encoder.h"
#include "platform/window_host.h"

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

namespace lumedrix {
namespace {

    // A deterministic stand-in for a real desktop: a gradient wallpaper, windows full of
    // anti-aliased-looking text, and a photo-like area. JPEG cost depends on content, so flat test
    // images would flatter every encoder.
    RgbaImage make_screen(int width, int height)
    {
        RgbaImage image { width, height,
            std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4) };
        std::uint32_t state = 0x12345678u ^ std::uint32_t(width * 7919 + height);
        auto next = [&] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return state;
        };
        auto px = [&](int x, int y) {
            return &image.rgba[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
        };
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                auto* p = px(x, y);
                p[0] = std::uint8_t(30 + 60 * x / width);
                p[1] = std::uint8_t(60 + 80 * y / height);
                p[2] = std::uint8_t(140 + 60 * (x + y) / (width + height));
                p[3] = 255;
            }
        auto fill = [&](int x0, int y0, int x1, int y1, std::array<std::uint8_t, 3> c) {
            for (int y = std::max(y0, 0); y < std::min(y1, height); ++y)
                for (int x = std::max(x0, 0); x < std::min(x1, width); ++x)
                    std::memcpy(px(x, y), c.data(), 3);
        };
        // Windows with text: glyph cells of random ink, in words and lines.
        int const scale = std::max(1, width / 1512); // "Retina" screens draw everything twice as large
        for (int w = 0; w < 5; ++w) {
            int const x0 = int(next() % unsigned(width * 2 / 3));
            int const y0 = int(next() % unsigned(height * 2 / 3));
            int const x1 = std::min(width, x0 + width / 3 + int(next() % unsigned(width / 4)));
            int const y1 = std::min(height, y0 + height / 3 + int(next() % unsigned(height / 4)));
            fill(x0 - 1, y0 - 1, x1 + 1, y1 + 1, { 90, 90, 90 });
            fill(x0, y0, x1, y1, { 250, 250, 250 });
            fill(x0, y0, x1, y0 + 22 * scale, { 220, 222, 226 });
            int const line = 16 * scale;
            for (int ty = y0 + 30 * scale; ty + line < y1; ty += line) {
                int tx = x0 + 8 * scale;
                while (tx + 10 * scale < x1 - 8 * scale) {
                    int const glyphs = 2 + int(next() % 8);
                    for (int g = 0; g < glyphs && tx + 8 * scale < x1 - 8 * scale; ++g) {
                        int const gw = (4 + int(next() % 4)) * scale;
                        for (int y = ty + 2 * scale; y < ty + 12 * scale; ++y)
                            for (int x = tx; x < tx + gw; ++x) {
                                std::uint32_t const r = next();
                                if (r % 5 < 2) {
                                    std::uint8_t const ink = std::uint8_t(20 + (r >> 8) % 140);
                                    std::array<std::uint8_t, 3> c = { ink, ink, std::uint8_t(ink + 20) };
                                    std::memcpy(px(x, y), c.data(), 3);
                                }
                            }
                        tx += gw + scale;
                    }
                    tx += 5 * scale;
                }
            }
        }
        // A photo: smooth waves plus grain.
        int const px0 = width / 2;
        int const py0 = height / 8;
        for (int y = py0; y < std::min(height, py0 + height / 3); ++y)
            for (int x = px0; x < std::min(width, px0 + width / 3); ++x) {
                double const v = std::sin(x * 0.013) * std::cos(y * 0.021) + std::sin((x + y) * 0.004);
                int const grain = int(next() % 24) - 12;
                auto* p = px(x, y);
                p[0] = std::uint8_t(std::clamp(int(128 + 60 * v) + grain, 0, 255));
                p[1] = std::uint8_t(std::clamp(int(100 + 50 * v) + grain, 0, 255));
                p[2] = std::uint8_t(std::clamp(int(80 + 40 * v) + grain, 0, 255));
            }
        return image;
    }

    RgbaImage const& screen_of(int width, int height)
    {
        static std::map<std::pair<int, int>, RgbaImage> cache;
        auto [it, fresh] = cache.try_emplace({ width, height });
        if (fresh)
            it->second = make_screen(width, height);
        return it->second;
    }

    void BM_pipeline(benchmark::State& state)
    {
        RgbaImage const& screen = screen_of(int(state.range(0)), int(state.range(1)));
        ScreenEncoder encoder(unsigned(state.range(2)));
        std::size_t bytes = 0;
        for (auto _ : state) {
            auto jpeg = encoder.encode_screen_as_jpeg(view_of(screen));
            if (!jpeg) {
                state.SkipWithError(jpeg.error().c_str());
                break;
            }
            std::string text = base64_encode(*jpeg);
            bytes = text.size();
            benchmark::DoNotOptimize(text.data());
        }
        state.counters["threads"] = encoder.thread_count();
        state.counters["base64_bytes"] = double(bytes);
    }

    void BM_resample_only(benchmark::State& state)
    {
        RgbaImage const& screen = screen_of(int(state.range(0)), int(state.range(1)));
        ScreenEncoder encoder(unsigned(state.range(2)));
        PixelSize const out = screen_image_size({ screen.width, screen.height });
        std::vector<std::uint8_t> rgb;
        for (auto _ : state) {
            encoder.resample(view_of(screen), out, rgb);
            benchmark::DoNotOptimize(rgb.data());
        }
        state.counters["threads"] = encoder.thread_count();
    }

    // What no pipeline can beat: reading the input once, and encoding the output-sized image.
    void BM_floor(benchmark::State& state)
    {
        RgbaImage const& screen = screen_of(int(state.range(0)), int(state.range(1)));
        PixelSize const out = screen_image_size({ screen.width, screen.height });
        std::vector<std::uint8_t> rgb;
        ScreenEncoder(1).resample(view_of(screen), out, rgb);
        std::vector<std::uint8_t> copy(screen.rgba.size());
        tjhandle handle = tjInitCompress();
        unsigned long const bound = tjBufSize(out.width, out.height, TJSAMP_444);
        unsigned char* buffer = tjAlloc(int(bound));
        for (auto _ : state) {
            std::memcpy(copy.data(), screen.rgba.data(), screen.rgba.size());
            benchmark::DoNotOptimize(copy.data());
            benchmark::ClobberMemory();
            unsigned long size = bound;
            if (tjCompress2(handle, rgb.data(), out.width, out.width * 3, out.height, TJPF_RGB, &buffer,
                    &size, TJSAMP_444, screen_jpeg_quality, TJFLAG_NOREALLOC)
                != 0) {
                state.SkipWithError(tjGetErrorStr2(handle));
                break;
            }
            benchmark::DoNotOptimize(buffer);
        }
        tjFree(buffer);
        tjDestroy(handle);
    }

    class NullWindow final : public WindowHost {
    public:
        std::expected<void, std::string> request_maximize() override { return {}; }
        std::expected<void, std::string> request_unmaximize() override { return {}; }
        NativeWindowHandle native_handle() const override { return 0; }
    };

    // One whole command, as the page calls it: list, XShm capture, convert, scale, encode, Base64.
    void BM_capture_all_screens_xvfb(benchmark::State& state)
    {
        int const width = int(state.range(0));
        int const height = int(state.range(1));
        test::XvfbServer server(width, height);
        if (!server.running()) {
            state.SkipWithError("Xvfb did not start");
            return;
        }
        test::ScopedDisplayEnv env(server.display());
        {
            test::Painter painter(server.display());
            RgbaImage const& screen = screen_of(width, height);
            painter.put_rgba(width, height, screen.rgba.data());
        }
        std::vector<CommandSpec> table;
        add_capture_commands(table);
        auto const spec
            = std::ranges::find(table, std::string_view("capture_all_screens"), &CommandSpec::name);
        AppState app_state;
        NullWindow window;
        CommandContext context { app_state, window };
        for (auto _ : state) {
            auto result = std::get<CommandHandler>(spec->run)(CommandArgs {}, context);
            if (!result || result->size() != 1) {
                state.SkipWithError(result ? "expected one image" : result.error().c_str());
                break;
            }
            benchmark::DoNotOptimize(result->front());
        }
        table.clear(); // close the X connection before the server goes
    }

    void sizes(benchmark::internal::Benchmark* b, bool with_threads)
    {
        for (auto [w, h] : { std::pair { 3024, 1964 }, std::pair { 1920, 1080 }, std::pair { 5120, 2880 } }) {
            if (with_threads) {
                b->Args({ w, h, 0 }); // the default thread count
                b->Args({ w, h, 1 });
            } else {
                b->Args({ w, h });
            }
        }
        b->Unit(benchmark::kMillisecond)->UseRealTime();
    }

    BENCHMARK(BM_pipeline)->Apply([](auto* b) { sizes(b, true); }) -> ArgNames({ "w", "h", "threads" });
    BENCHMARK(BM_resample_only)->Apply([](auto* b) { sizes(b, true); }) -> ArgNames({ "w", "h", "threads" });
    BENCHMARK(BM_floor)->Apply([](auto* b) { sizes(b, false); }) -> ArgNames({ "w", "h" });
    BENCHMARK(BM_capture_all_screens_xvfb)
        ->Args({ 3024, 1964 })
        ->ArgNames({ "w", "h" })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();

    bool write_fixtures(std::string const& dir)
    {
        for (auto [w, h] : { std::pair { 3024, 1964 }, std::pair { 1920, 1080 }, std::pair { 5120, 2880 } }) {
            RgbaImage const& screen = screen_of(w, h);
            std::ofstream out(
                dir + "/screen_" + std::to_string(w) + "x" + std::to_string(h) + ".rgba", std::ios::binary);
            out.write(reinterpret_cast<char const*>(screen.rgba.data()), std::streamsize(screen.rgba.size()));
            if (!out)
                return false;
        }
        return true;
    }

} // namespace
} // namespace lumedrix

int main(int argc, char** argv)
{
    // --fixture-dir=DIR writes the benchmark's input images (raw RGBA) for the peer programs.
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg.starts_with("--fixture-dir=")) {
            if (!lumedrix::write_fixtures(std::string(arg.substr(14)))) {
                std::fprintf(stderr, "cannot write fixtures to %s\n", argv[i] + 14);
                return 1;
            }
            continue;
        }
        args.push_back(argv[i]);
    }
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
