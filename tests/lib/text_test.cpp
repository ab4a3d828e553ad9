/*
 * Pins the exact text utf8_fault gives for the first fault in a string, and nullopt for valid
 * text.
 */
#include "src/lib/text.hpp"

#include <gtest/gtest.h>

namespace ombrix::files {
namespace {

TEST(Utf8Fault, DescribesTheFirstFaultLikeTheUtf8Reader) {
    struct Case {
        std::string bytes;
        std::optional<std::string> fault;
    };
    // The count covers the bytes that still began a valid sequence: E2 82 before x gives 2, but at
    // the end of input it is incomplete. ED A0 (a surrogate) fails at its second byte, giving 1.
    const Case cases[] = {
        {"", std::nullopt},
        {"plain \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
        {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"a\xe2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"a\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 0"},
        {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(utf8_fault(c.bytes), c.fault);
    }
}

}  // namespace
}  // namespace ombrix::files
