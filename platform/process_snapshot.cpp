#include "platform/process_snapshot.h"

namespace lumedrix {

namespace {

    constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

    struct LeadByte {
        int length; // bytes in the whole sequence, 0 when the byte cannot start one
        unsigned char second_min = 0; // the second byte's range is narrower for some lead bytes
        unsigned char second_max = 0;
    };

    LeadByte classify(unsigned char b)
    {
        if (b >= 0xC2 && b <= 0xDF)
            return { 2, 0x80, 0xBF };
        if (b == 0xE0)
            return { 3, 0xA0, 0xBF };
        if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
            return { 3, 0x80, 0xBF };
        if (b == 0xED) // excludes the surrogates
            return { 3, 0x80, 0x9F };
        if (b == 0xF0)
            return { 4, 0x90, 0xBF };
        if (b >= 0xF1 && b <= 0xF3)
            return { 4, 0x80, 0xBF };
        if (b == 0xF4) // nothing above U+10FFFF
            return { 4, 0x80, 0x8F };
        return { 0 };
    }

} // namespace

std::string replace_invalid_utf8(std::string_view bytes)
{
    std::size_t i = 0;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    if (i == bytes.size())
        return std::string(bytes);

    std::string out(bytes.substr(0, i));
    out.reserve(bytes.size() + 8);
    while (i < bytes.size()) {
        auto const b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        LeadByte const lead = classify(b);
        if (lead.length == 0) {
            out.append(replacement_character);
            ++i;
            continue;
        }
        // Consume the longest valid prefix; a broken sequence becomes one U+FFFD (the maximal
        // subpart rule), and the byte that broke it is looked at again.
        std::size_t n = 1;
        for (; n < static_cast<std::size_t>(lead.length) && i + n < bytes.size(); ++n) {
            auto const c = static_cast<unsigned char>(bytes[i + n]);
            unsigned char const min = n == 1 ? lead.second_min : 0x80;
            unsigned char const max = n == 1 ? lead.second_max : 0xBF;
            if (c < min || c > max)
                break;
        }
        if (n == static_cast<std::size_t>(lead.length))
            out.append(bytes.substr(i, n));
        else
            out.append(replacement_character);
        i += n;
    }
    return out;
}

} // namespace lumedrix
