#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace lumedrix {

// Baseline JPEG (YCbCr 4:4:4) through TurboJPEG. Keeps its handle and its output buffer for the next
// image; one image at a time.
class JpegEncoder {
public:
    enum class Layout {
        Rgb,  // three bytes a pixel
        Rgbx, // four bytes a pixel, the fourth ignored
    };

    JpegEncoder() = default;
    ~JpegEncoder();
    JpegEncoder(JpegEncoder const&) = delete;
    JpegEncoder& operator=(JpegEncoder const&) = delete;

    // The JPEG bytes, or "JPEG encode failed: " and TurboJPEG's cause.
    std::expected<std::vector<std::uint8_t>, std::string> encode(
        std::uint8_t const* pixels, int width, int height, int pitch, Layout layout, int quality);

private:
    void* m_handle = nullptr;
    unsigned char* m_output = nullptr;
    unsigned long m_capacity = 0;
};

} // namespace lumedrix
