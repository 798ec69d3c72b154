#pragma once

#include "capture/resample_passes.h"
#include "platform/displays.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace lumedrix {

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(PixelSize const&) const = default;
};

// Screens wider than this are scaled down to it before encoding.
inline constexpr int max_screen_image_width = 960;
inline constexpr int screen_jpeg_quality = 75;

// The size a capture is encoded at: at most 960 wide, aspect kept, never enlarged.
PixelSize screen_image_size(PixelSize capture);

// Downscales packed RGBA to packed RGB (alpha dropped) with a triangle filter widened by the
// reduction factor, so every source pixel contributes. Separable, with precomputed weights,
// vectorised, and split by output rows across the encoder's threads; then TurboJPEG.
class ScreenEncoder {
public:
    // threads == 0 picks default_thread_count(). The calling thread is one of them; the
    // others are started here and stopped by the destructor.
    explicit ScreenEncoder(unsigned threads = 0, SimdLevel simd = SimdLevel::Best);
    ~ScreenEncoder();
    ScreenEncoder(ScreenEncoder const&) = delete;
    ScreenEncoder& operator=(ScreenEncoder const&) = delete;

    static unsigned default_thread_count();
    unsigned thread_count() const;

    // JPEG bytes (baseline, YCbCr 4:4:4, quality 75) of the capture scaled by
    // screen_image_size, or "JPEG encode failed: " and the cause.
    std::expected<std::vector<std::uint8_t>, std::string> encode_screen_as_jpeg(RgbaView capture);

    // The scaling step alone: `rgb` becomes out.width * out.height * 3 bytes. Reuses its buffer.
    void resample(RgbaView input, PixelSize out, std::vector<std::uint8_t>& rgb);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace lumedrix
