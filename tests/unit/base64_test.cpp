#include "capture/base64.h"
#include "tests/support/base64_decode.h"

#include <gtest/gtest.h>

#include <numeric>

namespace lumedrix {
namespace {

    std::vector<std::uint8_t> bytes_of(std::string_view text)
    {
        return { text.begin(), text.end() };
    }

    TEST(Base64, EncodesTheRfc4648Vectors)
    {
        struct Case {
            std::string_view plain;
            std::string_view encoded;
        };
        for (auto [plain, encoded] :
            { Case { "", "" }, Case { "f", "Zg==" }, Case { "fo", "Zm8=" }, Case { "foo", "Zm9v" },
                Case { "foob", "Zm9vYg==" }, Case { "fooba", "Zm9vYmE=" }, Case { "foobar", "Zm9vYmFy" } }) {
            EXPECT_EQ(base64_encode(bytes_of(plain)), encoded) << plain;
            EXPECT_EQ(test::base64_decode(encoded), bytes_of(plain)) << encoded;
        }
    }

    TEST(Base64, UsesTheStandardAlphabetWithoutLineBreaks)
    {
        // 0xfb 0xff maps onto the two characters that differ between the standard and URL alphabets.
        EXPECT_EQ(base64_encode(std::vector<std::uint8_t> { 0xfb, 0xff, 0xbf }), "+/+/");
        // A JPEG file starts with FF D8 FF, which is "/9j/".
        EXPECT_EQ(base64_encode(std::vector<std::uint8_t> { 0xff, 0xd8, 0xff, 0xe0 }), "/9j/4A==");
        std::vector<std::uint8_t> long_input(10000, 0x5a);
        std::string const text = base64_encode(long_input);
        EXPECT_EQ(text.size(), (long_input.size() + 2) / 3 * 4);
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    }

    TEST(Base64, RoundTripsEveryByteAndEveryTailLength)
    {
        std::vector<std::uint8_t> all(256 * 3 + 2);
        std::iota(all.begin(), all.end(), std::uint8_t(0));
        for (std::size_t n = 0; n < all.size(); n += (n < 70 ? 1 : 97)) {
            std::vector<std::uint8_t> input(all.begin(), all.begin() + std::ptrdiff_t(n));
            auto decoded = test::base64_decode(base64_encode(input));
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, input) << n;
        }
    }

    TEST(Base64, DecodeRejectsMalformedText)
    {
        for (std::string_view bad :
            { "Zg=", "Zg===", "Z===", "Zm9v\n", "Zm9-", "Zm9_", "Zg==Zm9v", "=Zm9", "Zm=v" }) {
            auto decoded = test::base64_decode(bad);
            EXPECT_FALSE(decoded) << bad;
        }
    }

} // namespace
} // namespace lumedrix
