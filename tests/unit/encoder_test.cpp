#include "capture_test_support.h"
#include "capture/screen_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

namespace lumedrix {
namespace {

    using test::decode_jpeg;
    using test::header_segments;
    using test::solid_image;

    struct SizeCase {
        PixelSize in;
        PixelSize out;
    };

    class ScreenImageSize : public testing::TestWithParam<SizeCase> { };

    TEST_P(ScreenImageSize, FollowsTheWidthRule)
    {
        auto const [in, out] = GetParam();
        EXPECT_EQ(screen_image_size(in), out);
    }

    TEST_P(ScreenImageSize, EncodedImageHasThatSize)
    {
        auto const [in, out] = GetParam();
        ScreenEncoder encoder(2);
        auto jpeg
            = encoder.encode_screen_as_jpeg(view_of(solid_image(in.width, in.height, { 10, 200, 30, 255 })));
        ASSERT_TRUE(jpeg) << jpeg.error();
        auto decoded = decode_jpeg(*jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width, out.width);
        EXPECT_EQ(decoded->height, out.height);
    }

    INSTANTIATE_TEST_SUITE_P(Table, ScreenImageSize,
        testing::Values(SizeCase { { 960, 700 }, { 960, 700 } }, SizeCase { { 961, 1000 }, { 960, 998 } },
            SizeCase { { 3024, 1964 }, { 960, 623 } }, SizeCase { { 2560, 1600 }, { 960, 600 } },
            SizeCase { { 1920, 1080 }, { 960, 540 } }, SizeCase { { 1080, 1920 }, { 960, 1706 } },
            SizeCase { { 800, 2000 }, { 800, 2000 } }, SizeCase { { 1, 1 }, { 1, 1 } },
            // So flat that the rule gives no rows: one row is kept rather than failing the encode.
            SizeCase { { 4000, 3 }, { 960, 1 } }));

    // ---- Output format --------------------------------------------------------------------------

    constexpr std::array<int, 64> annex_k_luminance
        = { 16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
              14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113,
              92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99 };
    constexpr std::array<int, 64> annex_k_chrominance
        = { 17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
              47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
              99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99 };
    // DQT segments list the entries in zigzag order; entry k is natural position zigzag[k].
    constexpr std::array<int, 64> zigzag = { 0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5, 12, 19,
        26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63 };

    std::array<int, 64> scaled_by_50(std::array<int, 64> const& table)
    {
        std::array<int, 64> out {};
        for (std::size_t i = 0; i < 64; ++i)
            out[i] = std::clamp((table[i] * 50 + 50) / 100, 1, 255);
        return out;
    }

    // Noise, so the encoder cannot get away with a trivial file.
    RgbaImage noise_image(int width, int height, std::uint32_t seed)
    {
        RgbaImage image { width, height,
            std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4) };
        std::uint32_t state = seed;
        for (auto& byte : image.rgba) {
            state = state * 1664525u + 1013904223u;
            byte = std::uint8_t(state >> 24);
        }
        return image;
    }

    TEST(ScreenJpeg, IsBaselineYCbCr444WithAnnexKTablesAtQuality75)
    {
        for (PixelSize size : { PixelSize { 3024, 1964 }, PixelSize { 640, 480 } }) {
            SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
            ScreenEncoder encoder(3);
            auto jpeg = encoder.encode_screen_as_jpeg(view_of(noise_image(size.width, size.height, 7)));
            ASSERT_TRUE(jpeg) << jpeg.error();
            PixelSize const expected = screen_image_size(size);

            auto decoded = decode_jpeg(*jpeg);
            ASSERT_TRUE(decoded);
            EXPECT_EQ(decoded->subsampling, TJSAMP_444);
            EXPECT_EQ(decoded->colorspace, TJCS_YCbCr);

            std::map<int, std::array<int, 64>> tables;
            int frames = 0;
            for (auto const& segment : header_segments(*jpeg)) {
                if (segment.marker == 0xdb) {
                    for (std::size_t i = 0; i + 65 <= segment.payload.size(); i += 65) {
                        ASSERT_EQ(segment.payload[i] >> 4, 0) << "16-bit tables are not baseline";
                        std::array<int, 64> natural {};
                        for (std::size_t k = 0; k < 64; ++k)
                            natural[std::size_t(zigzag[k])] = segment.payload[i + 1 + k];
                        tables[segment.payload[i] & 15] = natural;
                    }
                }
                if (segment.marker >= 0xc0 && segment.marker <= 0xcf && segment.marker != 0xc4
                    && segment.marker != 0xc8 && segment.marker != 0xcc) {
                    ++frames;
                    ASSERT_EQ(segment.marker, 0xc0) << "not a baseline frame";
                    auto const& p = segment.payload;
                    ASSERT_EQ(p.size(), 6u + 3 * 3);
                    EXPECT_EQ(p[0], 8);
                    EXPECT_EQ((p[1] << 8) | p[2], expected.height);
                    EXPECT_EQ((p[3] << 8) | p[4], expected.width);
                    EXPECT_EQ(p[5], 3);
                    for (int c = 0; c < 3; ++c) {
                        EXPECT_EQ(p[std::size_t(7 + c * 3)], 0x11) << "component " << c << " is subsampled";
                        EXPECT_EQ(p[std::size_t(8 + c * 3)], c == 0 ? 0 : 1) << "component " << c << " table";
                    }
                }
            }
            EXPECT_EQ(frames, 1);
            ASSERT_EQ(tables.size(), 2u);
            EXPECT_EQ(tables[0], scaled_by_50(annex_k_luminance));
            EXPECT_EQ(tables[1], scaled_by_50(annex_k_chrominance));
        }
    }

    TEST(ScreenJpeg, DropsAlphaWithoutBlending)
    {
        // Transparent pixels keep their colour; nothing is blended against black or white.
        ScreenEncoder encoder(2);
        for (PixelSize size : { PixelSize { 1920, 1080 }, PixelSize { 320, 200 } }) {
            auto jpeg = encoder.encode_screen_as_jpeg(
                view_of(solid_image(size.width, size.height, { 200, 40, 120, 0 })));
            ASSERT_TRUE(jpeg) << jpeg.error();
            auto decoded = decode_jpeg(*jpeg);
            ASSERT_TRUE(decoded);
            auto mean = test::mean_rgb(*decoded, 0, 0, decoded->width, decoded->height);
            EXPECT_NEAR(mean[0], 200, 2);
            EXPECT_NEAR(mean[1], 40, 2);
            EXPECT_NEAR(mean[2], 120, 2);
        }
    }

    TEST(ScreenJpeg, EmptyCaptureIsAnEncodeError)
    {
        ScreenEncoder encoder(1);
        RgbaImage empty;
        auto jpeg = encoder.encode_screen_as_jpeg(view_of(empty));
        ASSERT_FALSE(jpeg);
        EXPECT_TRUE(jpeg.error().starts_with("JPEG encode failed: ")) << jpeg.error();
        // The encoder is still usable afterwards.
        EXPECT_TRUE(encoder.encode_screen_as_jpeg(view_of(solid_image(4, 4, { 1, 2, 3, 4 }))));
    }

    // ---- Resampler ------------------------------------------------------------------------------

    // The filter written out directly, in double precision: every source pixel i gets the weight
    // tri((i + 0.5 - centre) / f), f = max(in / out, 1), normalised per output pixel.
    std::vector<std::vector<std::pair<int, double>>> reference_weights(int in, int out)
    {
        double const scale = double(in) / out;
        double const f = std::max(scale, 1.0);
        auto all = std::vector<std::vector<std::pair<int, double>>>(std::size_t(out));
        for (int o = 0; o < out; ++o) {
            double const centre = (o + 0.5) * scale;
            double sum = 0;
            for (int i = 0; i < in; ++i) {
                double const w = std::max(0.0, 1.0 - std::fabs((i + 0.5 - centre) / f));
                if (w > 0) {
                    all[std::size_t(o)].emplace_back(i, w);
                    sum += w;
                }
            }
            for (auto& [i, w] : all[std::size_t(o)])
                w /= sum;
        }
        return all;
    }

    std::vector<std::uint8_t> reference_resample(RgbaImage const& in, PixelSize out)
    {
        auto const wx = reference_weights(in.width, out.width);
        auto const wy = reference_weights(in.height, out.height);
        std::vector<double> rows(std::size_t(in.height) * std::size_t(out.width) * 3);
        for (int y = 0; y < in.height; ++y)
            for (int x = 0; x < out.width; ++x)
                for (auto [i, w] : wx[std::size_t(x)])
                    for (int c = 0; c < 3; ++c)
                        rows[(std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3 + std::size_t(c)]
                            += w
                            * in.rgba[(std::size_t(y) * std::size_t(in.width) + std::size_t(i)) * 4
                                + std::size_t(c)];
        std::vector<std::uint8_t> result(std::size_t(out.width) * std::size_t(out.height) * 3);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x)
                for (int c = 0; c < 3; ++c) {
                    double s = 0;
                    for (auto [j, w] : wy[std::size_t(y)])
                        s += w
                            * rows[(std::size_t(j) * std::size_t(out.width) + std::size_t(x)) * 3
                                + std::size_t(c)];
                    result[(std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3 + std::size_t(c)]
                        = std::uint8_t(std::clamp(std::lround(s), 0l, 255l));
                }
        return result;
    }

    struct ReferenceCase {
        PixelSize in;
        SimdLevel simd;
    };

    class ResampleAgainstReference : public testing::TestWithParam<ReferenceCase> { };

    TEST_P(ResampleAgainstReference, AgreesWithinOne)
    {
        auto const [in, simd] = GetParam();
        PixelSize const out = screen_image_size(in);
        RgbaImage const image = noise_image(in.width, in.height, std::uint32_t(in.width * 31 + in.height));
        auto const expected = reference_resample(image, out);
        ScreenEncoder encoder(4, simd);
        std::vector<std::uint8_t> rgb;
        encoder.resample(view_of(image), out, rgb);
        ASSERT_EQ(rgb.size(), expected.size());
        int worst = 0;
        std::size_t worst_at = 0;
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            int const d = std::abs(int(rgb[i]) - int(expected[i]));
            if (d > worst) {
                worst = d;
                worst_at = i;
            }
        }
        EXPECT_LE(worst, 1) << "at pixel " << worst_at / 3 << " channel " << worst_at % 3;
    }

    std::vector<ReferenceCase> reference_cases()
    {
        std::vector<ReferenceCase> cases;
        for (SimdLevel simd : { SimdLevel::Best, SimdLevel::Baseline })
            for (PixelSize in : { PixelSize { 961, 1000 }, PixelSize { 3024, 1964 }, PixelSize { 1920, 1080 },
                     PixelSize { 5120, 2880 }, PixelSize { 1000, 7 }, PixelSize { 2000, 1 },
                     PixelSize { 9601, 40 }, PixelSize { 1283, 77 } })
                cases.push_back({ in, simd });
        return cases;
    }

    INSTANTIATE_TEST_SUITE_P(Sizes, ResampleAgainstReference, testing::ValuesIn(reference_cases()),
        [](testing::TestParamInfo<ReferenceCase> const& param) {
            return std::to_string(param.param.in.width) + "x" + std::to_string(param.param.in.height)
                + (param.param.simd == SimdLevel::Best ? "_best" : "_baseline");
        });

    TEST(Resample, FlatColourStaysExactlyFlat)
    {
        ScreenEncoder encoder(3);
        std::vector<std::uint8_t> rgb;
        for (std::array<std::uint8_t, 4> colour : { std::array<std::uint8_t, 4> { 0, 0, 0, 255 },
                 { 255, 255, 255, 255 }, { 17, 128, 254, 0 }, { 1, 2, 3, 77 } }) {
            encoder.resample(view_of(solid_image(3024, 1964, colour)), { 960, 623 }, rgb);
            for (std::size_t i = 0; i < rgb.size(); ++i)
                ASSERT_EQ(rgb[i], colour[i % 3]) << "pixel " << i / 3;
        }
    }

    TEST(Resample, LinearRampStaysARamp)
    {
        // Red rises with x, green with y, blue falls with x: away from the edges, where the window is
        // cut, a symmetric filter reproduces a linear function at the output pixel's centre.
        int const w = 2880;
        int const h = 1800;
        RgbaImage image { w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4) };
        auto ramp_x = [&](double x) { return x * 255.0 / (w - 1); };
        auto ramp_y = [&](double y) { return y * 255.0 / (h - 1); };
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                auto* p = &image.rgba[(std::size_t(y) * w + std::size_t(x)) * 4];
                p[0] = std::uint8_t(std::lround(ramp_x(x)));
                p[1] = std::uint8_t(std::lround(ramp_y(y)));
                p[2] = std::uint8_t(255 - p[0]);
                p[3] = 255;
            }
        PixelSize const out = screen_image_size({ w, h });
        ScreenEncoder encoder(2);
        std::vector<std::uint8_t> rgb;
        encoder.resample(view_of(image), out, rgb);
        double const sx = double(w) / out.width;
        double const sy = double(h) / out.height;
        int const margin = 3;
        for (int y = margin; y < out.height - margin; ++y)
            for (int x = margin; x < out.width - margin; ++x) {
                auto const* p = &rgb[(std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3];
                double const red = ramp_x((x + 0.5) * sx - 0.5);
                double const green = ramp_y((y + 0.5) * sy - 0.5);
                ASSERT_NEAR(p[0], red, 1.0) << x << "," << y;
                ASSERT_NEAR(p[1], green, 1.0) << x << "," << y;
                ASSERT_NEAR(p[2], 255 - red, 1.0) << x << "," << y;
            }
    }

    TEST(Resample, ThreadCountDoesNotChangeTheResult)
    {
        RgbaImage const image = noise_image(3024, 1964, 99);
        std::vector<std::uint8_t> one;
        ScreenEncoder(1).resample(view_of(image), { 960, 623 }, one);
        for (unsigned threads : { 2u, 4u, 7u }) {
            std::vector<std::uint8_t> many;
            ScreenEncoder(threads).resample(view_of(image), { 960, 623 }, many);
            EXPECT_EQ(one, many) << threads << " threads";
        }
    }

    TEST(Resample, ReusedEncoderFollowsSizeChanges)
    {
        // Weights and scratch rows are kept between calls; a different size must rebuild them.
        ScreenEncoder encoder(3);
        std::vector<std::uint8_t> rgb;
        for (PixelSize in : { PixelSize { 3024, 1964 }, PixelSize { 1920, 1080 }, PixelSize { 5120, 2880 },
                 PixelSize { 3024, 1964 } }) {
            RgbaImage const image = noise_image(in.width, in.height, 5);
            PixelSize const out = screen_image_size(in);
            encoder.resample(view_of(image), out, rgb);
            std::vector<std::uint8_t> fresh;
            ScreenEncoder(1).resample(view_of(image), out, fresh);
            EXPECT_EQ(rgb, fresh) << in.width << "x" << in.height;
        }
    }

    // ---- Threads --------------------------------------------------------------------------------

    std::size_t thread_count_of_process()
    {
        return std::size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), {}));
    }

    // A joined thread can linger in /proc for a moment after join() returns, so give the kernel a
    // little time to settle before counting; a real leak stays.
    std::size_t settled_thread_count(std::size_t expected)
    {
        std::size_t count = thread_count_of_process();
        for (int i = 0; i < 200 && count != expected; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            count = thread_count_of_process();
        }
        return count;
    }

    TEST(ScreenEncoderThreads, AreStartedOnceAndStoppedByTheDestructor)
    {
        std::size_t const before = settled_thread_count(1);
        {
            ScreenEncoder encoder(4);
            EXPECT_EQ(encoder.thread_count(), 4u);
            EXPECT_EQ(thread_count_of_process(), before + 3); // the caller is the fourth
            RgbaImage const image = solid_image(3024, 1964, { 1, 2, 3, 255 });
            for (int i = 0; i < 5; ++i)
                ASSERT_TRUE(encoder.encode_screen_as_jpeg(view_of(image)));
            EXPECT_EQ(thread_count_of_process(), before + 3);
        }
        EXPECT_EQ(settled_thread_count(before), before);
    }

    TEST(ScreenEncoderThreads, ConcurrentCallersGetTheirOwnImages)
    {
        ScreenEncoder encoder(3);
        RgbaImage const red = solid_image(3024, 1964, { 250, 0, 0, 255 });
        RgbaImage const blue = solid_image(1920, 1080, { 0, 0, 250, 255 });
        auto check = [&](RgbaImage const& image, int channel, PixelSize size, bool& ok) {
            ok = true;
            for (int i = 0; i < 10 && ok; ++i) {
                auto jpeg = encoder.encode_screen_as_jpeg(view_of(image));
                auto decoded = jpeg ? decode_jpeg(*jpeg) : std::nullopt;
                ok = decoded && decoded->width == size.width && decoded->height == size.height
                    && test::mean_rgb(*decoded, 0, 0, size.width, size.height)[std::size_t(channel)] > 240;
            }
        };
        bool red_ok = false;
        bool blue_ok = false;
        std::thread other([&] { check(blue, 2, { 960, 540 }, blue_ok); });
        check(red, 0, { 960, 623 }, red_ok);
        other.join();
        EXPECT_TRUE(red_ok);
        EXPECT_TRUE(blue_ok);
    }

} // namespace
} // namespace lumedrix
