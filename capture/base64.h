#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace lumedrix {

// Standard alphabet, "=" padding, no line breaks, no prefix.
std::string base64_encode(std::span<std::uint8_t const> bytes);

} // namespace lumedrix
