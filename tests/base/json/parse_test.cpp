/*
 * Pins down what parse accepts, what it yields and the exact words of its faults. A table of
 * malformed texts is matched against complete messages with line and column, so a change to
 * wording or position fails here. The remaining tests cover valid input: the nesting limit, the
 * kind of number each literal becomes, string escapes and repeated keys. A last set of texts goes
 * through both parse and nlohmann's own parser, which must agree.
 */
#include <cmath>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"

namespace ombrix::json {
namespace {

struct FaultCase {
    std::string text;
    std::string fault;
};

TEST(JsonParse, GivesEachSyntaxFaultWithItsDescriptionAndPosition) {
    const FaultCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"x", "expected value at line 1 column 1"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1] x", "trailing characters at line 1 column 5"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"[\n1,\n  x]", "expected value at line 3 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        {"[\"\xc3\"]", "invalid unicode code point at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.a", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+x", "invalid number at line 1 column 4"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
        {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
    };
    for (const auto& [text, fault] : cases) {
        SCOPED_TRACE(text);
        auto value = parse(text);
        // Ends the whole test at the first text that is accepted, because error() may only be read
        // when there is no value; dump() runs only on that failure.
        ASSERT_FALSE(value.has_value()) << value->dump();
        EXPECT_EQ(value.error(), fault);
    }
}

TEST(JsonParse, AcceptsNestingUpTo127Levels) {
    std::string deepest = std::string(127, '[') + std::string(127, ']');
    auto value = parse(deepest);
    ASSERT_TRUE(value.has_value()) << value.error();
    int depth = 1;
    // Counts the outermost array as 1 and steps into the first element until it meets the empty
    // innermost array, so 127 levels take 126 steps.
    for (const Value* v = &*value; !v->empty(); v = &(*v)[0]) ++depth;
    EXPECT_EQ(depth, 127);
    // Objects count towards the same limit: the brace is level 1, so the 127th bracket is level
    // 128, at byte 5 + 127 = 132.
    EXPECT_EQ(parse("{\"a\":" + std::string(127, '[')).error(), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonParse, ReadsIntegersAsUnsignedThenSignedThenDouble) {
    auto max_unsigned = parse("18446744073709551615").value();
    EXPECT_TRUE(max_unsigned.is_number_unsigned());
    EXPECT_EQ(max_unsigned.get<std::uint64_t>(), 18446744073709551615u);

    auto min_signed = parse("-9223372036854775808").value();
    // is_number_integer() also holds for unsigned values, so the second check is what proves
    // signed storage.
    EXPECT_TRUE(min_signed.is_number_integer() && !min_signed.is_number_unsigned());
    EXPECT_EQ(min_signed.get<std::int64_t>(), INT64_MIN);

    auto past_unsigned = parse("18446744073709551616").value();
    EXPECT_TRUE(past_unsigned.is_number_float());
    EXPECT_EQ(past_unsigned.get<double>(), 18446744073709551616.0);

    // One below the signed minimum; the nearest double is -2^63 itself, hence the rounded
    // expectation.
    auto past_signed = parse("-9223372036854775809").value();
    EXPECT_TRUE(past_signed.is_number_float());
    EXPECT_EQ(past_signed.get<double>(), -9223372036854775808.0);

    auto minus_zero = parse("-0").value();
    EXPECT_TRUE(minus_zero.is_number_float());
    // -0.0 compares equal to 0.0, so only the sign bit shows that the minus survived.
    EXPECT_TRUE(std::signbit(minus_zero.get<double>()));

    // Underflow gives zero, whereas the overflowing 1e400 is a fault. A zero mantissa stays zero
    // however large its exponent.
    EXPECT_EQ(parse("1e-400").value().get<double>(), 0.0);
    EXPECT_EQ(parse("0e99999999999").value().get<double>(), 0.0);
    EXPECT_EQ(parse("1.5E+3").value().get<double>(), 1500.0);
    EXPECT_EQ(parse("0.1").value().get<double>(), 0.1);
    EXPECT_EQ(parse("123456789012345678901234567890").value().get<double>(), 1.2345678901234568e29);
}

TEST(JsonParse, DecodesEscapesAndKeepsTheLastOfRepeatedKeys) {
    // The é comes once as a JSON escape and once as raw UTF-8, and both must yield the bytes c3
    // a9. The surrogate pair d83d de00 joins into U+1F600, four bytes in UTF-8.
    auto value = parse(" {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\u00e9\", \"k\":1, \"k\":[2]}\r\n");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_EQ((*value)["s"].get<std::string>(), "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xc3\xa9");
    EXPECT_EQ((*value)["k"], nlohmann::json::array({2}));
    EXPECT_EQ(value->size(), 2u);
}

TEST(JsonParse, ReadsTheSameValuesAsTheLibraryParserOnValidInput) {
    const char* texts[] = {
        "null", "true", "false", "0", "-5", "12.5", "\"\"", "[]", "{}",
        "{\"z\":{\"y\":[1,2.5,\"x\",null,true]},\"a\":-1e-3}",
        "[[[]],{\"\":{}}]",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto ours = parse(text);
        ASSERT_TRUE(ours.has_value()) << ours.error();
        // nlohmann compares integers and doubles by value, so this equality does not pin the
        // stored number kind; the integer test above does.
        EXPECT_EQ(*ours, nlohmann::json::parse(text));
    }
}

}  // namespace
}  // namespace ombrix::json
