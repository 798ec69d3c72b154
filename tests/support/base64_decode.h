#pragma once

// The product only encodes Base64; tests decode what it sent to check the images.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace lumedrix::test {

// Strict: only the standard alphabet, correct padding, no whitespace.
inline std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text)
{
    static constexpr auto table = [] {
        constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::array<std::int8_t, 256> t {};
        t.fill(-1);
        for (int i = 0; i < 64; ++i)
            t[static_cast<unsigned char>(alphabet[i])] = std::int8_t(i);
        return t;
    }();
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
            std::int8_t const d = table[static_cast<unsigned char>(c)];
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

} // namespace lumedrix::test
