#pragma once

// Helpers shared by the capture, encoder and Base64 tests: decoding the produced JPEG files and
// reading their marker segments directly, so the checks do not depend on the encoder's own API.

#include "platform/displays.h"

#include <turbojpeg.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace lumedrix::test {

struct DecodedJpeg {
    int width = 0;
    int height = 0;
    int subsampling = -1;
    int colorspace = -1;
    std::vector<std::uint8_t> rgb;
};

inline std::optional<DecodedJpeg> decode_jpeg(std::span<std::uint8_t const> jpeg)
{
    tjhandle handle = tjInitDecompress();
    if (!handle)
        return std::nullopt;
    DecodedJpeg out;
    auto* data = const_cast<unsigned char*>(jpeg.data());
    bool ok = tjDecompressHeader3(
                  handle, data, jpeg.size(), &out.width, &out.height, &out.subsampling, &out.colorspace)
        == 0;
    if (ok) {
        out.rgb.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
        ok = tjDecompress2(handle, data, jpeg.size(), out.rgb.data(), out.width, 0, out.height, TJPF_RGB, 0)
            == 0;
    }
    tjDestroy(handle);
    if (!ok)
        return std::nullopt;
    return out;
}

// The marker segments before the first scan, as (marker, payload) pairs.
struct Segment {
    std::uint8_t marker = 0;
    std::vector<std::uint8_t> payload;
};

inline std::vector<Segment> header_segments(std::span<std::uint8_t const> jpeg)
{
    std::vector<Segment> segments;
    if (jpeg.size() < 4 || jpeg[0] != 0xff || jpeg[1] != 0xd8)
        return segments;
    std::size_t i = 2;
    while (i + 4 <= jpeg.size() && jpeg[i] == 0xff) {
        std::uint8_t const marker = jpeg[i + 1];
        std::size_t const length = (std::size_t(jpeg[i + 2]) << 8) | jpeg[i + 3];
        if (length < 2 || i + 2 + length > jpeg.size())
            break;
        segments.push_back({ marker,
            { jpeg.begin() + std::ptrdiff_t(i + 4), jpeg.begin() + std::ptrdiff_t(i + 2 + length) } });
        if (marker == 0xda) // start of scan: entropy-coded data follows
            break;
        i += 2 + length;
    }
    return segments;
}

// Mean colour of a rectangle of a decoded image.
inline std::array<double, 3> mean_rgb(DecodedJpeg const& image, int x0, int y0, int x1, int y1)
{
    std::array<double, 3> sum {};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c)
                sum[std::size_t(c)]
                    += image.rgb[(std::size_t(y) * std::size_t(image.width) + std::size_t(x)) * 3
                        + std::size_t(c)];
    double const n = double(x1 - x0) * double(y1 - y0);
    for (auto& s : sum)
        s /= n;
    return sum;
}

inline RgbaImage solid_image(int width, int height, std::array<std::uint8_t, 4> rgba)
{
    RgbaImage image { width, height,
        std::vector<std::uint8_t>(std::size_t(width) * std::size_t(height) * 4) };
    for (std::size_t i = 0; i < image.rgba.size(); i += 4)
        for (std::size_t c = 0; c < 4; ++c)
            image.rgba[i + c] = rgba[c];
    return image;
}

} // namespace lumedrix::test
