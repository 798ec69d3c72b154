#include "lockdown/text_case.h"
#include "platform/process_snapshot.h"

#include <gtest/gtest.h>

namespace lumedrix {
namespace {

    struct TextCase {
        std::string input;
        std::string expected;
    };

    // Each maximal invalid subsequence becomes one U+FFFD; valid text passes unchanged.
    TEST(ProcessText, InvalidUtf8BecomesReplacementCharacters)
    {
        std::string const fffd = "\xEF\xBF\xBD";
        std::vector<TextCase> const cases = {
            { "sleep", "sleep" },
            { "ÅNGSTRÖM 日本 😀", "ÅNGSTRÖM 日本 😀" },
            { "a\xFF"
              "b",
                "a" + fffd + "b" },
            { "\xC3", fffd }, // cut after a lead byte
            { "abcdefghijklmn\xC3", "abcdefghijklmn" + fffd }, // comm cut inside a letter
            { "\xE6\x97", fffd }, // one broken 3-byte sequence: one U+FFFD
            { "\xE6\x97"
              "x",
                fffd + "x" },
            { "\xF0\x9F\x98", fffd },
            { "\xC0\xAF", fffd + fffd }, // overlong: lead byte never valid
            { "\xED\xA0\x80", fffd + fffd + fffd }, // surrogate
            { "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd }, // above U+10FFFF
            { "\x80\x80", fffd + fffd },
            { std::string("a\0b", 3), std::string("a\0b", 3) },
        };
        for (auto const& c : cases)
            EXPECT_EQ(replace_invalid_utf8(c.input), c.expected) << "input of " << c.input.size() << " bytes";
    }

    TEST(ProcessText, LowerCaseUsesTheFullUnicodeMapping)
    {
        std::vector<TextCase> const cases = {
            { "TeamViewer", "teamviewer" },
            { "İstanbul", "i\u0307stanbul" }, // one letter becomes two code points
            { "ÅNGSTRÖM", "ångström" },
            { "GROẞ", "groß" },
            { "\u03a3\u039f\u03a6\u039f\u03a3", "\u03c3\u03bf\u03c6\u03bf\u03c2" },
            { "ＡＢＣ", "ａｂｃ" },
            { "\xFFZ", "\xEF\xBF\xBDz" },
            { "", "" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(lower_case(c.input), c.expected) << c.input;
    }

    // The ICU-free path for ASCII must give exactly ICU's full mapping, whatever the buffer held before.
    TEST(ProcessText, AsciiLowerCasingAgreesWithIcuAndReusesItsBufferCleanly)
    {
        std::string every_ascii;
        for (int c = 1; c < 0x80; ++c)
            every_ascii.push_back(static_cast<char>(c));
        EXPECT_EQ(lower_case(every_ascii), lower_case_unicode(every_ascii));

        std::string buffer = "a buffer left over from a much longer process name";
        for (std::string const name :
            { "Xorg", "İx", "systemd-journald", "", "ÅNGSTRÖM", "a\xFF", "ZOOM.US", "KWorker/0:1H-Events" }) {
            lower_case_into(name, buffer);
            EXPECT_EQ(buffer, lower_case_unicode(name)) << name;
        }
    }

    TEST(ProcessText, BlankMeansEmptyOrOnlyWhiteSpace)
    {
        for (std::string blank : { "", " ", "\t\r\n", "\u00a0", "\u3000 \u2003" })
            EXPECT_TRUE(is_blank(blank)) << blank;
        for (std::string text : { "a", " a ", ".", "\xFF", "\u200b" })
            EXPECT_FALSE(is_blank(text)) << text;
    }

} // namespace
} // namespace lumedrix
