/*
 * Checks UTF-8 validation and the ways of dealing with text that fails it. find_error and validate
 * locate the first bad sequence; to_lossy replaces bad sequences with U+FFFD, while shown writes
 * their bytes as \xNN so that no information is hidden. checked_path builds on the same rules to
 * refuse a path with a readable message. The inputs are written as byte escapes, so the expected
 * indexes and lengths can be counted directly.
 */
#include "base/utf8/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ombrix::utf8 {

TEST(Utf8, AcceptsValidTextOfEveryLength) {
    // The last entries sit on the edges of the valid ranges: EF BF BF is U+FFFF, F4 8F BF BF is
    // U+10FFFF, the highest code point, and ED 9F BF is U+D7FF, just below the surrogates. A NUL
    // inside the text is valid too.
    const std::string_view valid[] = {"", "plain ascii", "caf\xC3\xA9", "\xE2\x82\xAC uro", "\xF0\x9F\x98\x80",
                                  "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", std::string_view("a\0b", 3)};
    for (auto text : valid) {
        SCOPED_TRACE(text);
        EXPECT_EQ(find_error(text), std::nullopt);
        EXPECT_TRUE(validate(text).has_value());
    }
}

// The reported length covers the lead and the continuation bytes that still fitted, not the byte
// that broke the sequence. In "x\xE2\x82(" the bytes at 1 and 2 fit and the parenthesis doesn't,
// giving 2 bytes from index 1. ED A0 80 gives 1, since after ED the second byte may only be 80 to
// 9F. "Incomplete" is kept for input that ends while the sequence could still become valid.
TEST(Utf8, NamesTheInvalidSequenceAndWhereItStarts) {
    struct Case {
        std::string_view bytes;
        std::string text;
    };
    const Case cases[] = {
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong lead
        {"\xC1\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xF5\x80\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // past U+10FFFF
        {"\xC3(", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong three-byte form
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"\xF0\x8F\xBF\xBF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xE2\x82(", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F(", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98(", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98 ", "invalid utf-8 sequence of 3 bytes from index 4"},
        // A lone percent-decoded %FF in a header value.
        {"file\xFF.txt", "invalid utf-8 sequence of 1 bytes from index 4"},
        // The input ends where more bytes could still complete the sequence.
        {"\xC3", "incomplete utf-8 byte sequence from index 0"},
        {"abc\xE2\x82", "incomplete utf-8 byte sequence from index 3"},
        {"\xE0", "incomplete utf-8 byte sequence from index 0"},
        {"\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xF4\x8F", "incomplete utf-8 byte sequence from index 0"},
        // A second byte outside the lead's narrowed range is invalid even at the end.
        {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validate(c.bytes).error(), c.text);
    }
}

TEST(Utf8, LossyConversionReplacesEachInvalidSequenceOnce) {
    // The three bytes F0 9F 98 form one cut-off sequence and become one U+FFFD, but FF and FE
    // can't belong to any sequence, so each is replaced by itself.
    EXPECT_EQ(to_lossy("a\xF0\x9F\x98(b"), "a\xEF\xBF\xBD(b");
    EXPECT_EQ(to_lossy("\xFF\xFE"), "\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(to_lossy("ok\xE2\x82"), "ok\xEF\xBF\xBD");
    EXPECT_EQ(to_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
}

// The result is for reading and can't be turned back into the bytes: a backslash already in the
// text isn't doubled, so the four characters \xFF and the byte FF look the same once shown.
TEST(Utf8, ShowsEachByteOfAnInvalidSequenceAndKeepsTheRest) {
    struct Case {
        std::string_view bytes, shown;
    };
    const Case cases[] = {
        {"", ""},
        {"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9"},  // valid text stays as it is, escapes and all
        {"a\\x41", "a\\x41"},
        {"/tmp/\xFF/x.png", "/tmp/\\xFF/x.png"},
        {"\xFF\xFE", "\\xFF\\xFE"},
        {"x\xE2\x82(", "x\\xE2\\x82("},           // a cut-off sequence inside the text
        {"ok\xF0\x9F\x98", "ok\\xF0\\x9F\\x98"},    // a sequence the end cut off
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},        // a surrogate: three invalid single bytes
        {"\xC3\xA9\x80\xC3\xA9", "\xC3\xA9\\x80\xC3\xA9"},
        {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        auto shown_text = shown(c.bytes);
        EXPECT_EQ(shown_text, c.shown);
        // Whatever the input was, the shown text must itself be valid UTF-8, or it couldn't be put
        // into messages that require it.
        EXPECT_EQ(find_error(shown_text), std::nullopt);
    }
}

TEST(Utf8, CheckedPathRefusesOnlyPathsThatAreNotUtf8) {
    EXPECT_EQ(checked_path("/tmp/caf\xC3\xA9.mp4"), "/tmp/caf\xC3\xA9.mp4");
    // The message holds the path in its shown form, so the message stays valid UTF-8 although the
    // path isn't.
    EXPECT_EQ(checked_path("/tmp/\xFF/ombrix-video-1.mp4").error(),
              "The path /tmp/\\xFF/ombrix-video-1.mp4 isn't valid UTF-8");
    EXPECT_EQ(not_utf8_path_text("/a\xC3"), "The path /a\\xC3 isn't valid UTF-8");
}

}  // namespace ombrix::utf8
