// The writers, and the texts that describe values and faults.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/record.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per byte: 0 written as it is, else the letter of its short escape, or 'u' for \u00XX.
constexpr std::array<char, 256> kEscape = [] {
    // Zero-initialised, so bytes no line below names, among them all from 0x80 up, keep 0 and
    // UTF-8 sequences pass through unchanged.
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    // These assignments replace the 'u' that the loop gave the same control bytes, so they have to
    // come after it.
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

void append_integer(std::string& out, auto value) {
    // Room for any 64-bit integer: at most 20 digits unsigned, or a sign and 19 digits. That is
    // why `ec` goes unchecked. `to_chars` writes no terminator, so the text ends at `end`.
    char buffer[24];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, end);
}

void write_value(std::string& out, const Value& value, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// Recurses once per nesting level. `indent` is the number of spaces per level, with 0 meaning
// compact output on one line; `depth` counts the containers around this value, and only the line
// breaks use it.
void write_value(std::string& out, const Value& value, int indent, int depth) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: out += "null"; return;
        case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case Value::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
        case Value::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
        case Value::value_t::number_float: write_float(out, value.get<double>()); return;
        case Value::value_t::string: write_string(out, value.get_ref<const Value::string_t&>()); return;
        case Value::value_t::binary: {
            // Byte strings do not arise from the reader; they are written as arrays of numbers.
            Value numbers = Value::array();
            for (auto byte : value.get_binary()) numbers.push_back(byte);
            write_value(out, numbers, indent, depth);
            return;
        }
        case Value::value_t::array: {
            const auto& array = value.get_ref<const Value::array_t&>();
            out += '[';
            bool first = true;
            for (const auto& item : array) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(out, indent, depth + 1);
                write_value(out, item, indent, depth + 1);
            }
            // The closing bracket goes back to the container's own depth. An empty array skips
            // this and stays `[]` even when indenting, since no item has started a new line.
            if (indent && !array.empty()) newline(out, indent, depth);
            out += ']';
            return;
        }
        case Value::value_t::object: {
            const auto& object = value.get_ref<const Value::object_t&>();
            out += '{';
            bool first = true;
            for (const auto& [key, item] : object) {
                if (!first) out += ',';
                first = false;
                if (indent) newline(out, indent, depth + 1);
                // Keys take the same escaping as string values, so a quote or line break in a key
                // cannot end it early.
                write_string(out, key);
                out += indent ? ": " : ":";
                write_value(out, item, indent, depth + 1);
            }
            if (indent && !object.empty()) newline(out, indent, depth);
            out += '}';
            return;
        }
    }
}

// The names must not be empty: zero names would fall to the default case and give a bare "one of
// ". Both callers test for that first.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 1: return fmt::format("`{}`", names[0]);
        case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string text = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) text += ", ";
                text += '`';
                text += names[i];
                text += '`';
            }
            return text;
        }
    }
}

// Decodes one UTF-8 character at `i`; an invalid byte decodes as U+FFFD and advances by one.
char32_t next_char(std::string_view s, std::size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length. Continuation bytes (0x80 to 0xBF) cannot start a character,
    // and 0xC0 and 0xC1 could only start overlong forms, so these get 0.
    int len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return c < 0x80 ? c : 0xFFFD;
    }
    // Keeps the payload bits of the lead byte; each continuation byte then adds six. For E2 82 AC:
    // 0x2, then 0x82, then 0x20AC, the euro sign.
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) {
            // Skips the lead byte alone, so the byte that broke the sequence is decoded in its own
            // right: E2 followed by "AB" gives U+FFFD, then A, then B.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

// Combining marks and variation selectors, which quoting shows escaped so that they cannot attach
// to the quotation mark before them.
bool is_combining(char32_t c) {
    struct Range { char32_t first, last; };
    // Both ends of a range are included, so a single character has the same value twice.
    static constexpr Range kRanges[] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
        {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
        {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
        {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A},
        {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200C, 0x200C}, {0x20D0, 0x20FF},
        {0x302A, 0x302F}, {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xE0020, 0xE007F},
        {0xE0100, 0xE01EF},
    };
    for (auto r : kRanges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

// Characters that have no visible form: controls, format characters, separators other than the
// space, surrogates, private use and non-characters.
bool is_unprintable(char32_t c) {
    // The mask test ignores the plane, so it catches the last two code points of each one, such as
    // U+FFFE and U+1FFFF. U+FFFD matches nothing here, which lets `debug_quote` handle it
    // separately.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E ||
           (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
           (c >= 0xD800 && c <= 0xF8FF) || c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) ||
           (c & 0xFFFE) == 0xFFFE || (c >= 0xE0000 && c <= 0xE001F) || c >= 0xF0000;
}

}  // namespace

// Copies runs of plain bytes in one go: `start` is the first byte not yet written, and each escape
// flushes the run before it. The text is not checked for valid UTF-8 here; `find_not_utf8` can
// tell beforehand.
void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char escape = kEscape[static_cast<unsigned char>(text[i])];
        if (!escape) continue;
        out.append(text.data() + start, i - start);
        out += '\\';
        if (escape == 'u') {
            auto c = static_cast<unsigned char>(text[i]);
            out += "u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += escape;
        }
        start = i + 1;
    }
    // Writes the run after the last escape, or the whole text when nothing needed one.
    out.append(text.data() + start, text.size() - start);
    out += '"';
}

void write_float(std::string& out, double value) {
    // JSON has no notation for infinities or NaN.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Negative zero also equals 0, so only the sign bit can tell the two apart.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // The shortest digits that read back to the same value, laid out as plain decimals for
    // magnitudes from 1e-5 up to 1e16 and in exponent form ("1e300", "1.5e-7") beyond.
    char buffer[40];
    // Without a precision, `to_chars` gives the shortest round-trip digits. The scientific form
    // gives one layout to take apart, and even its longest result for a double fits the buffer.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Splits the text into bare digits and an exponent: "1.5e-07" gives digits "15", exponent -7
    // and so `kk` -6.
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits += c;
    int exponent = 0;
    // `from_chars` accepts a minus but not a plus, so a plus has to be stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    int length = static_cast<int>(digits.size());
    int kk = exponent + 1;  // the value is 0.d1d2... times 10^kk
    // A whole number: 1500 has digits "15" and `kk` 4, so two zeros are added for "1500.0". The
    // ".0" keeps it recognisable as a float. 1e16 has `kk` 17 and goes to the exponent form.
    if (kk >= length && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits, with at least one left after it: 12.5 has digits
        // "125" and `kk` 2.
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out += '.';
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Here -kk counts the zeros between the point and the first digit: 0.00015 has digits "15"
        // and `kk` -3, giving "0.", "000", "15".
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        // With one digit before the point, the exponent is one less than `kk`, without a plus or
        // padding zeros.
        append_integer(out, kk - 1);
    }
}

std::string format_float(double value) {
    std::string out;
    write_float(out, value);
    return out;
}

// Appends to `out` and keeps what it already holds.
void write_to(std::string& out, const Value& value) { write_value(out, value, 0, 0); }

std::string write(const Value& value) {
    std::string out;
    write_value(out, value, 0, 0);
    return out;
}

std::string write_pretty(const Value& value) {
    std::string out;
    write_value(out, value, 2, 0);
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // No increment here: `next_char` moves `i` on by at least one byte each time, which also ends
    // the loop.
    for (std::size_t i = 0; i < text.size();) {
        std::size_t start = i;
        char32_t c = next_char(text, i);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (is_unprintable(c) || is_combining(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else if (c == 0xFFFD && text.substr(start, i - start) != "\xEF\xBF\xBD") {
            // U+FFFD that was not spelled out in the text stands for an invalid byte. Copying the
            // source would put that byte into the result, so the replacement character is written
            // instead.
            out += "\xEF\xBF\xBD";
        } else {
            out.append(text, start, i - start);
        }
    }
    out += '"';
    return out;
}

std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return fmt::format("integer `{}`", n.u);
        case Number::Kind::Signed: return fmt::format("integer `{}`", n.i);
        case Number::Kind::Float: return fmt::format("floating point `{}`", format_float(n.f));
    }
    return {};
}

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null:
        case Value::value_t::discarded: return "null";
        case Value::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Value::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Value::value_t::number_float: return fmt::format("floating point `{}`", format_float(value.get<double>()));
        // Text from the input is quoted with escapes, so line breaks or invisible characters in it
        // stay readable within a one-line message.
        case Value::value_t::string: return "string " + debug_quote(value.get_ref<const Value::string_t&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary: return "byte array";
    }
    return {};
}

// `found` is usually a `describe` result and brings its own backticks; `expected` is inserted as
// it stands.
std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    // Keeps an empty list from reaching `one_of`. With `a` and `b` allowed, `x` gives "unknown
    // field `x`, expected `a` or `b`".
    if (expected.empty()) return fmt::format("unknown field `{}`, there are no fields", name);
    return fmt::format("unknown field `{}`, expected {}", name, one_of(expected));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
    return fmt::format("unknown variant `{}`, expected {}", name, one_of(expected));
}

namespace detail {

// An empty result means the number fits. Unsigned numbers are held to `max` alone and Signed ones
// to `min` alone, so a positive number meets the upper bound only when it comes as Unsigned. With
// a `max` of 255, 300 is an invalid value, while any float, even 3.0, is an invalid type.
Step fit_integer(const Number& n, bool is_signed, std::int64_t min, std::uint64_t max, std::string_view expected) {
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u <= max) return {};
            return std::unexpected(Fault{invalid_value(describe(n), expected)});
        case Number::Kind::Signed:
            if (is_signed && n.i >= min) return {};
            return std::unexpected(Fault{invalid_value(describe(n), expected)});
        case Number::Kind::Float: break;
    }
    return std::unexpected(Fault{invalid_type(describe(n), expected)});
}

}  // namespace detail
// Searches depth first, each key before its value, and stops at the first bad text. The pointer
// leads into `value` itself, so it lasts only while that is alive and unchanged; null means
// nothing was found.
const std::string* find_not_utf8(const Value& value) {
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        return utf8::find_error(text) ? &text : nullptr;
    }
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string& key = it.key();
            if (utf8::find_error(key)) return &key;
            if (auto* found = find_not_utf8(it.value())) return found;
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            if (auto* found = find_not_utf8(element)) return found;
    }
    return nullptr;
}

// Builds a copy with every string and key passed through `utf8::shown`, leaving the original as it
// is.
Value shown(const Value& value) {
    if (value.is_string()) return utf8::shown(value.get_ref<const std::string&>());
    if (value.is_object()) {
        Value out = Value::object();
        // Should two keys come out as the same text, the later entry replaces the earlier one.
        for (auto it = value.begin(); it != value.end(); ++it) out[utf8::shown(it.key())] = shown(it.value());
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (auto& element : value) out.push_back(shown(element));
        return out;
    }
    // The remaining kinds have no strings or keys to convert and are copied as they are.
    return value;
}

}  // namespace ombrix::json
