#include "capture/jpeg_encoder.h"

#include <turbojpeg.h>

namespace lumedrix {

JpegEncoder::~JpegEncoder()
{
    tjFree(m_output);
    if (m_handle)
        tjDestroy(m_handle);
}

std::expected<std::vector<std::uint8_t>, std::string> JpegEncoder::encode(
    std::uint8_t const* pixels, int width, int height, int pitch, Layout layout, int quality)
{
    if (!m_handle) {
        m_handle = tjInitCompress();
        if (!m_handle)
            return std::unexpected("JPEG encode failed: " + std::string(tjGetErrorStr2(nullptr)));
    }
    unsigned long const bound = tjBufSize(width, height, TJSAMP_444);
    if (bound == static_cast<unsigned long>(-1))
        return std::unexpected("JPEG encode failed: " + std::string(tjGetErrorStr2(m_handle)));
    if (m_capacity < bound) {
        tjFree(m_output);
        m_output = tjAlloc(int(bound));
        m_capacity = m_output ? bound : 0;
        if (!m_output)
            return std::unexpected(std::string("JPEG encode failed: out of memory"));
    }
    unsigned long size = m_capacity;
    int const format = layout == Layout::Rgb ? TJPF_RGB : TJPF_RGBX;
    if (tjCompress2(m_handle, pixels, width, pitch, height, format, &m_output, &size, TJSAMP_444, quality,
            TJFLAG_NOREALLOC)
        != 0)
        return std::unexpected("JPEG encode failed: " + std::string(tjGetErrorStr2(m_handle)));
    return std::vector<std::uint8_t>(m_output, m_output + size);
}

} // namespace lumedrix
