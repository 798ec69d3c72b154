#include "capture/base64.h"

#include <array>

namespace lumedrix {

namespace {

    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // Two output characters per 12 input bits: one lookup instead of two shifts and two lookups.
    constexpr auto pair_table = [] {
        std::array<char, 4096 * 2> table {};
        for (int i = 0; i < 4096; ++i) {
            table[std::size_t(i) * 2] = alphabet[i >> 6];
            table[std::size_t(i) * 2 + 1] = alphabet[i & 63];
        }
        return table;
    }();

} // namespace

std::string base64_encode(std::span<std::uint8_t const> bytes)
{
    std::size_t const n = bytes.size();
    std::string out((n + 2) / 3 * 4, '\0');
    char* dst = out.data();
    std::uint8_t const* src = bytes.data();
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        std::uint32_t const v = (std::uint32_t(src[i]) << 16) | (std::uint32_t(src[i + 1]) << 8) | src[i + 2];
        dst[0] = pair_table[(v >> 12) * 2];
        dst[1] = pair_table[(v >> 12) * 2 + 1];
        dst[2] = pair_table[(v & 0xfff) * 2];
        dst[3] = pair_table[(v & 0xfff) * 2 + 1];
        dst += 4;
    }
    if (std::size_t const rest = n - i; rest) {
        std::uint32_t v = std::uint32_t(src[i]) << 16;
        if (rest == 2)
            v |= std::uint32_t(src[i + 1]) << 8;
        dst[0] = alphabet[(v >> 18) & 63];
        dst[1] = alphabet[(v >> 12) & 63];
        dst[2] = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        dst[3] = '=';
    }
    return out;
}

} // namespace lumedrix
