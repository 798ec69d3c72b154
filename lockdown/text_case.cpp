#include "lockdown/text_case.h"

#include "platform/process_snapshot.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace lumedrix {

std::string lower_case_unicode(std::string_view utf8)
{
    std::string const valid = replace_invalid_utf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    std::vector<UChar> utf16(valid.size() + 1);
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, valid.data(),
        static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status))
        return valid;

    // The full mapping may lengthen the text ("İ" is one code unit, "i̇" two): size it first.
    std::vector<UChar> lower(static_cast<std::size_t>(length) * 2 + 4);
    status = U_ZERO_ERROR;
    int32_t lower_length
        = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        lower.resize(static_cast<std::size_t>(lower_length) + 1);
        status = U_ZERO_ERROR;
        lower_length = u_strToLower(
            lower.data(), static_cast<int32_t>(lower.size()), utf16.data(), length, "", &status);
    }
    if (U_FAILURE(status))
        return valid;

    std::string out(static_cast<std::size_t>(lower_length) * 3 + 1, '\0');
    int32_t out_length = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(
        out.data(), static_cast<int32_t>(out.size()), &out_length, lower.data(), lower_length, &status);
    if (U_FAILURE(status))
        return valid;
    out.resize(static_cast<std::size_t>(out_length));
    return out;
}

void lower_case_into(std::string_view utf8, std::string& out)
{
    out.resize(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto const c = static_cast<unsigned char>(utf8[i]);
        if (c >= 0x80) {
            out = lower_case_unicode(utf8);
            return;
        }
        out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
}

std::string lower_case(std::string_view utf8)
{
    std::string out;
    lower_case_into(utf8, out);
    return out;
}

bool is_blank(std::string_view utf8)
{
    std::string const valid = replace_invalid_utf8(utf8);
    int32_t i = 0;
    auto const length = static_cast<int32_t>(valid.size());
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(valid.data(), i, length, c);
        if (!u_isUWhiteSpace(c))
            return false;
    }
    return true;
}

} // namespace lumedrix
