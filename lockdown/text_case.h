#pragma once

#include <string>
#include <string_view>

namespace lumedrix {

// Full Unicode lower-case mapping (root locale), so "İ" becomes "i̇" and "ẞ" becomes "ß".
// Invalid UTF-8 is replaced by U+FFFD first. ASCII text, nearly every process name, is mapped
// without ICU: there the full mapping is A-Z to a-z.
std::string lower_case(std::string_view utf8);
// The same into `out`, reusing its buffer: a scan lower-cases hundreds of names.
void lower_case_into(std::string_view utf8, std::string& out);
// The full mapping through ICU whatever the text (what lower_case does for non-ASCII text).
std::string lower_case_unicode(std::string_view utf8);

// True for the empty text and for text made only of Unicode white space.
bool is_blank(std::string_view utf8);

} // namespace lumedrix
