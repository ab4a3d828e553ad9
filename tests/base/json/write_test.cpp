/*
 * Checks the text side of the JSON code: how numbers, strings and whole values are written,
 * described in fault texts and shown when they hold bytes that are not UTF-8. The writers must
 * agree with parse, so finite numbers and whole documents are read back and compared with what
 * went in. describe and debug_quote serve fault texts instead, with escapes that differ from those
 * of JSON, and shown turns a value into one that can be written.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace ombrix::json {
namespace {

TEST(JsonWrite, WritesFloatsInShortestRoundTripForm) {
    // The form depends on size: 0.00001 and 1e15 are written out, while 1e-6 and 1e16 take an
    // exponent. Whole numbers written out keep a .0, which marks them as floating point. JSON has
    // no NaN or infinity, so both become null.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},
        {-2.0, "-2.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {0.1, "0.1"},
        {0.0001, "0.0001"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.2345678901234568e20, "1.2345678901234568e20"},
        {1e300, "1e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
    };
    for (auto [value, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(format_float(value), text);
        // A null cannot be read back as a number. Since -0.0 equals 0.0 in the comparison below,
        // only the text check above guards the sign.
        if (std::isfinite(value)) {
            auto back = parse(text);
            ASSERT_TRUE(back.has_value()) << back.error();
            EXPECT_EQ(back->get<double>(), value);
        }
    }
}

TEST(JsonWrite, SortsKeysAtEveryDepthAndEscapesOnlyQuotesBackslashesAndControls) {
    nlohmann::json value = {
        {"b", {{"z", 1}, {"a", nlohmann::json::array({true, nullptr})}}},
        {"B", "line\nbreak \"q\" back\\slash tab\t \x01\x1f\x7f / \xc3\xa9"},
        {"a", -3},
    };
    // Keys are sorted by byte, which puts B (0x42) before a (0x61). DEL, the slash and the UTF-8
    // bytes are written unescaped.
    EXPECT_EQ(write(value),
              "{\"B\":\"line\\nbreak \\\"q\\\" back\\\\slash tab\\t \\u0001\\u001f\x7f / \xc3\xa9\","
              "\"a\":-3,\"b\":{\"a\":[true,null],\"z\":1}}");
    std::string controls;
    write_string(controls, "\b\f\r");
    EXPECT_EQ(controls, "\"\\b\\f\\r\"");
}

TEST(JsonWrite, RoundTripsParsedDocuments) {
    const char* texts[] = {
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\",\"params\":null}",
        "[1,-1,1.5,-0.0,18446744073709551615,-9223372036854775808,1e300]",
        "{\"\":[{},[],\"\\u0000\"],\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}",
    };
    // Only the first text changes, as its keys get sorted. The long positive integer is the
    // largest unsigned 64-bit value, which a double would round.
    const char* written[] = {
        "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"info\",\"params\":null}",
        "[1,-1,1.5,-0.0,18446744073709551615,-9223372036854775808,1e300]",
        "{\"\":[{},[],\"\\u0000\"],\"\xc3\xa9\":\"\xf0\x9f\x98\x80\"}",
    };
    for (std::size_t i = 0; i < std::size(texts); ++i) {
        SCOPED_TRACE(texts[i]);
        auto value = parse(texts[i]);
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(write(*value), written[i]);
        EXPECT_EQ(parse(write(*value)).value(), *value);
    }
}

TEST(JsonWrite, PrettyFormIndentsTwoSpacesAndKeepsEmptyContainersShort) {
    nlohmann::json value = {{"b", nlohmann::json::array()}, {"a", {1, nlohmann::json::object(), "x"}}};
    EXPECT_EQ(write_pretty(value), "{\n  \"a\": [\n    1,\n    {},\n    \"x\"\n  ],\n  \"b\": []\n}");
    EXPECT_EQ(write_pretty(nlohmann::json("s")), "\"s\"");
}

TEST(JsonDescribe, NamesValuesTheWayFaultTextsDo) {
    const std::pair<nlohmann::json, const char*> cases[] = {
        {nullptr, "null"},
        {true, "boolean `true`"},
        {5, "integer `5`"},
        {-5, "integer `-5`"},
        {1.5, "floating point `1.5`"},
        {22.0, "floating point `22.0`"},
        {"x", "string \"x\""},
        {nlohmann::json::array(), "sequence"},
        {nlohmann::json::object(), "map"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(describe(value), text);
}

TEST(JsonDescribe, QuotesStringsWithEscapesForInvisibleCharacters) {
    EXPECT_EQ(debug_quote("logs//a"), "\"logs//a\"");
    EXPECT_EQ(debug_quote("a\"b\\c\td\re\nf"), "\"a\\\"b\\\\c\\td\\re\\nf\"");
    // The length is passed because the text starts with a NUL, which would end a C string at once.
    EXPECT_EQ(debug_quote(std::string("\0\x01\x7f", 3)), "\"\\0\\u{1}\\u{7f}\"");
    // The accented letter stays, but the combining accent U+0301 and the zero-width space U+200B
    // are escaped.
    EXPECT_EQ(debug_quote("\xc3\xa9 e\xcc\x81 \xe2\x80\x8b"), "\"\xc3\xa9 e\\u{301} \\u{200b}\"");
}

TEST(JsonShown, FindsAndShowsTextsThatAreNotUtf8AtAnyDepth) {
    const Value clean = {{"path", "/tmp/caf\xc3\xa9"}, {"list", {1, "two", nullptr}}};
    EXPECT_EQ(find_not_utf8(clean), nullptr);
    EXPECT_EQ(shown(clean), clean);

    struct Case {
        Value value, shown_value;
        std::string first;
    };
    // Keys are searched and shown like values. The last text encodes a surrogate, which UTF-8 does
    // not allow, so its three bytes are escaped one by one.
    const Case cases[] = {
        {"/tmp/\xff", "/tmp/\\xFF", "/tmp/\xff"},
        {{{"a", {{"b", {1, "x\xc3"}}}}}, {{"a", {{"b", {1, "x\\xC3"}}}}}, "x\xc3"},
        {{{"ok", "caf\xc3\xa9"}, {"k\xfe", true}}, {{"ok", "caf\xc3\xa9"}, {"k\\xFE", true}}, "k\xfe"},
        {Value::array({"fine", "\xed\xa0\x80"}), Value::array({"fine", "\\xED\\xA0\\x80"}), "\xed\xa0\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::string* found = find_not_utf8(c.value);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, c.first);
        EXPECT_EQ(shown(c.value), c.shown_value);
        // What is shown can be written by every writer, the strict one of the library included.
        EXPECT_EQ(find_not_utf8(shown(c.value)), nullptr);
        EXPECT_NO_THROW((void)shown(c.value).dump());
    }
}

}  // namespace
}  // namespace ombrix::json
