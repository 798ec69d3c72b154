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

    constexpr auto decode_table = [] {
        std::array<std::int8_t, 256> table {};
        table.fill(-1);
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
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

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::unexpected("Base64 length " + std::to_string(text.size()) + " is not a multiple of 4");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool const last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char const c = text[i + k];
            if (c == '=' && last && k >= 2) {
                ++padding;
                v <<= 6;
                continue;
            }
            std::int8_t const d = decode_table[static_cast<unsigned char>(c)];
            if (d < 0 || padding)
                return std::unexpected("invalid Base64 character at offset " + std::to_string(i + k));
            v = (v << 6) | std::uint32_t(d);
        }
        out.push_back(std::uint8_t(v >> 16));
        if (padding < 2)
            out.push_back(std::uint8_t(v >> 8));
        if (padding < 1)
            out.push_back(std::uint8_t(v));
    }
    return out;
}

} // namespace lumedrix
