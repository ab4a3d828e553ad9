/*
 * Runs encode and decode over tables of fixed pairs, then checks the exact error text for inputs
 * decode must refuse. The first table is checked in both directions against known text, so
 * matching faults in the two functions cannot cancel out.
 */
#include "base/base64/base64.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ombrix::base64 {

TEST(Base64, EncodesAndDecodesTheStandardPaddedForm) {
    struct Case {
        std::string_view bytes, text;
    };
    // The bytes FB FF BF split into the six-bit values 62, 63, 62, 63, which reach the last two
    // symbols of the alphabet, + and /.
    const Case cases[] = {
        {"", ""},       {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
        {"C:\\Users\\Ann\\live.wpilog", "QzpcVXNlcnNcQW5uXGxpdmUud3BpbG9n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.bytes), c.text);
        EXPECT_EQ(decode(c.text).value(), c.bytes);
    }
    std::string all;
    // 256 bytes are 85 groups of three and one byte over, so this round trip also ends in padding.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(decode(encode(all)).value(), all);
}

TEST(Base64, RefusesEverythingButTheCanonicalForm) {
    struct Case {
        std::string_view text, error;
    };
    // A bad symbol is reported before a bad length: Zg=== and Z both run one symbol past a whole
    // group, yet only Z gets the length error. In Zh== the h is 33, binary 100001, whose low four
    // bits carry no data, so the byte f needs g, 32, there.
    const Case cases[] = {
        // Missing or partial padding.
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm9vYg", "Invalid padding"},
        // Padding where symbols belong, or symbols after it.
        {"Zg===", "Invalid symbol 61, offset 2."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zm=v", "Invalid symbol 61, offset 2."},
        // Whitespace and the URL-safe alphabet.
        {"Zm9v Yg==", "Invalid symbol 32, offset 4."},
        {"Zm9vYg==\n", "Invalid symbol 10, offset 8."},
        {" Zg=", "Invalid symbol 32, offset 0."},
        {"-_8=", "Invalid symbol 45, offset 0."},
        {"Pz8_", "Invalid symbol 95, offset 3."},
        // A single symbol carries less than a byte.
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        // Bits of the last symbol beyond the last whole byte must be zero.
        {"Zh==", "Invalid last symbol 104, offset 1, value 33."},
        {"Zm9=", "Invalid last symbol 57, offset 2, value 61."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode(c.text);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), c.error);
    }
}

}  // namespace ombrix::base64
