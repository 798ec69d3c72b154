#pragma once

#include <string>
#include <string_view>

namespace lumedrix {

// Full Unicode lower-case mapping (root locale), so "İ" becomes "i̇" and "ẞ" becomes "ß".
// Invalid UTF-8 is replaced by U+FFFD first.
std::string lower_case(std::string_view utf8);

// True for the empty text and for text made only of Unicode white space.
bool is_blank(std::string_view utf8);

} // namespace lumedrix
