#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumedrix {

// Standard alphabet, "=" padding, no line breaks, no prefix.
std::string base64_encode(std::span<std::uint8_t const> bytes);

// Strict: only the standard alphabet, correct padding, no whitespace.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

} // namespace lumedrix
