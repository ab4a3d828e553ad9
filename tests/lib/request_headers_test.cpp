/*
 * Checks the two ways a text is read from a request header. read_request_header decodes percent
 * escapes and treats a missing header as an error. read_base64_header decodes strict Base64 and
 * treats a missing header as a success without a value. Both then require valid UTF-8, and both
 * look names up without regard to case.
 */
#include "src/app/request_headers.hpp"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

TEST(ReadRequestHeader, PercentDecodesOnlyEscapesWithTwoHexDigits) {
    struct Case {
        const char* raw;
        const char* decoded;
    };
    // Hex digits count in either case. A '%' without two of them after it stays as it is, as in
    // "100%" and "%zz%4", and '+' isn't turned into a space.
    const Case cases[] = {
        {"models%2Farm.glb", "models/arm.glb"},
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"%zz%4", "%zz%4"},
        {"%c3%A9t%C3%a9", "\xc3\xa9t\xc3\xa9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        Headers headers{{"Ombrix-File", c.raw}};
        EXPECT_EQ(read_request_header(headers, "ombrix-file"), c.decoded);
    }
}

TEST(ReadRequestHeader, FailsOnAMissingHeaderOrOneThatIsNotUtf8) {
    // The byte FF can't occur in UTF-8, so it is invalid at index 1, after the "a". E2 82 is the
    // start of a three-byte sequence that breaks off, which is reported as incomplete instead.
    Headers headers{{"ombrix-file", "a%FFb"}, {"ombrix-folder", "%E2%82"}};
    EXPECT_EQ(read_request_header(headers, "ombrix-path").error(), "Missing the ombrix-path header");
    EXPECT_EQ(read_request_header(headers, "ombrix-file").error(),
              "Couldn't read the ombrix-file header: invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_EQ(read_request_header(headers, "ombrix-folder").error(),
              "Couldn't read the ombrix-folder header: incomplete utf-8 byte sequence from index 0");
}

// Base64 headers, read through the shared strict decoder.
TEST(ReadBase64Header, AcceptsCanonicalPaddedStandardBase64) {
    struct Case {
        const char* text;
        const char* decoded;
    };
    // One byte fills two symbols and takes two '=' signs, two bytes fill three and take one, and
    // three bytes need none. An empty header is a present, empty text.
    const Case cases[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYg==", "foob"},
                          {"L3RtcC9saXZlLndwaWxvZw==", "/tmp/live.wpilog"}, {"w6k=", "\xc3\xa9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_base64_header({{"name", c.text}}, "name").value(), c.decoded);
    }
}

TEST(ReadBase64Header, DescribesMalformedInput) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Symbols are reported by their ASCII code: 10 is a line feed, 32 a space, 45 '-' and 61 '='.
    // A length of 1 or 5 leaves a lone symbol, whose 6 bits can't hold a byte. In "Zh==" the 'h'
    // stands for 33, binary 100001, of which one byte uses only the top two bits; the other four
    // must be zero, so the text is refused though "Zg==" passes.
    const Case cases[] = {
        {"Zg", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Z", "Invalid input length: 1"},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zg==\n", "Invalid symbol 10, offset 4."},
        {"Zm 9v", "Invalid symbol 32, offset 2."},
        {"Zm9v-_==", "Invalid symbol 45, offset 4."},
        {"Z===", "Invalid symbol 61, offset 1."},
        {"Zg==Zg==", "Invalid symbol 61, offset 2."},
        {"Zh==", "Invalid last symbol 104, offset 1, value 33."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_base64_header({{"name", c.text}}, "name").error(), c.error);
    }
}

// Three outcomes stay apart: an error for bad content, a text, and an empty optional for a header
// that isn't there.
TEST(ReadBase64Header, AnswersNoneWhenAbsentAndTheTextWhenPresent) {
    Headers headers{{"Name", "bGl2ZS53cGlsb2c="}, {"path", "/w=="}};
    EXPECT_EQ(read_base64_header(headers, "path").error(), "invalid utf-8 sequence of 1 bytes from index 0");
    EXPECT_EQ(read_base64_header(headers, "name").value(), std::optional<std::string>("live.wpilog"));
    EXPECT_EQ(read_base64_header(headers, "other").value(), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
