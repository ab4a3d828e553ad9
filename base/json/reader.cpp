// The strict reader: a recursive-descent parser over the whole text that builds nlohmann values
// directly, and the two decoders that record reading runs on (text with positions, parsed values
// without). Positions follow one rule throughout: a fault found at the byte that stands next is
// counted one past that byte ("peek"), a fault found after consuming bytes is counted where the
// reading stopped. The column of an offset is the number of bytes between the start of its line
// and the offset.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "base/json/record.hpp"

namespace ombrix::json {
namespace {

// Fault texts carry no position themselves: the parser stores an offset beside the text, and
// with_position turns it into line and column at the very end. Several texts exist for running out
// of input because each names what was being read when the text ended.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
// The backslashes are doubled so that the reader of the message sees the escape notation itself
// and not a control character.
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The outermost array or object is the first level; opening the 128th fails.
constexpr int kMaxDepth = 128;

// Byte classes for the string scan: 0 plain ASCII, 1 ends the fast scan, 2 non-ASCII.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
    // Value initialisation leaves every byte not named below in class 0. That includes 0x7F, so a
    // raw DEL passes through a string unescaped and without a fault.
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 1;
    table['"'] = 1;
    table['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) table[c] = 2;
    return table;
}();

// Decodes each sequence to its code point and checks the result, because well-formed lead and
// continuation bytes alone still admit overlong forms and surrogates. An empty text is valid.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int len;
        std::uint32_t cp;
        // The range starts at 0xC2 because 0xC0 and 0xC1 could only spell code points below 0x80,
        // which belong in one byte. Two-byte sequences therefore need no overlong check further
        // down.
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Must come before the loop, which reads the continuation bytes without looking at the end
        // again.
        if (end - p < len) return false;
        for (int k = 1; k < len; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the last code point. E0 80 80 decodes
        // to 0, below 0x800, and fails as overlong; ED A0 80 decodes to 0xD800 and fails as a
        // surrogate.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        p += len;
    }
    return true;
}

// Appends one code point without checking it; unicode_escape refuses lone surrogates beforehand,
// and a combined pair can't exceed 0x10FFFF. For example 0xE9 takes the two-byte branch: 0xC0 | 3
// gives C3 and 0x80 | 0x29 gives A9.
void push_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes an int so that the end markers of the parser, -1 from skip_ws and 0 from peek_or_null, can
// be passed straight in and simply count as no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The result converts to a Step as well as to a Read of any type, so one helper serves every
// function here that can fail.
std::unexpected<Fault> failure(Fault fault) { return std::unexpected(std::move(fault)); }

// Evaluates a step once and, when it failed, returns its fault from the enclosing function. It
// takes variable arguments so that commas inside the expression don't split it. Being a return, it
// skips whatever follows, such as a matching leave().
#define JSON_TRY(...)                                        \
    do {                                                     \
        auto json_try_step_ = (__VA_ARGS__);                 \
        if (!json_try_step_) [[unlikely]]                    \
            return std::unexpected(std::move(json_try_step_.error())); \
    } while (false)

// A cursor over text that it doesn't own, so the text must outlive it. It never moves back: after
// a failure the cursor stays where reading stopped, which is what gives faults their position, and
// the parser isn't used to read on from there as if nothing had happened. parse drives it through
// value(), while TextDecoder calls the smaller steps one at a time.
class Parser {
public:
    explicit Parser(std::string_view text) : m_text(text.data()), m_size(text.size()) {}

    // The fault's position: where the reading stopped.
    Fault error(std::string_view text) const { return {std::string(text), static_cast<std::ptrdiff_t>(m_at)}; }
    // The fault's position: one past the byte that stands next.
    Fault peek_error(std::string_view text) const {
        // The cap matters at the end of the text, where no byte stands next: an empty text gives
        // offset 0, not 1.
        return {std::string(text), static_cast<std::ptrdiff_t>(std::min(m_size, m_at + 1))};
    }
    // Gives a fault that a visitor raised the position where the reading stopped.
    Fault fix(Fault fault) const {
        // A negative offset means that no position is known yet. One that is already set is kept,
        // so a fault passing through several nested levels keeps the place found by the innermost
        // one.
        if (fault.at < 0) fault.at = static_cast<std::ptrdiff_t>(m_at);
        return fault;
    }

    // Skips white space; answers the byte that stands next, or -1 at the end.
    int skip_ws() {
        while (m_at < m_size) {
            char c = m_text[m_at];
            // The cast keeps bytes from 0x80 upwards positive. With a signed char, 0xFF would
            // otherwise come back as -1 and look like the end of the text.
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++m_at;
        }
        return -1;
    }
    // Answers 0 at the end, the same as for a NUL byte in the text. That is enough for asking
    // whether a digit, a point or an exponent follows; code that must tell the two apart compares
    // m_at with m_size.
    int peek_or_null() const { return m_at < m_size ? static_cast<unsigned char>(m_text[m_at]) : 0; }
    void eat() { ++m_at; }

    // Only white space may follow the document: "1 2" reads 1 and then fails here at column 3, one
    // past the byte offset of the 2.
    Step end() {
        if (skip_ws() >= 0) return failure(peek_error(kTrailingCharacters));
        return {};
    }

    // Called while the opening bracket still stands next, so that the fault points at that
    // bracket: 128 opening brackets in a row fail at column 128. Each successful call needs a
    // leave() once the level is closed, or sibling values would use up the depth. The limit also
    // bounds the recursion of value().
    Step enter() {
        if (--m_depth == 0) return failure(peek_error(kRecursionLimit));
        return {};
    }
    void leave() { ++m_depth; }

    // Matches the rest of a literal whose first letter was consumed. "nul" fails as the end of the
    // text, "nulx" at column 4 after the wrong byte. What follows the word isn't looked at: in
    // "nullx" the x is left for the caller to refuse.
    Step ident(std::string_view rest) {
        for (char expected : rest) {
            if (m_at >= m_size) return failure(error(kEofValue));
            if (m_text[m_at++] != expected) return failure(error(kExpectedIdent));
        }
        return {};
    }

    // Builds the value in place, calling itself for elements and members. The first byte alone
    // decides which kind of value is read. On failure `out` may hold a partly built value, so
    // callers must not use it then.
    Step value(Value& out) {
        int c = skip_ws();
        switch (c) {
            case -1: return failure(peek_error(kEofValue));
            case 'n':
                eat();
                JSON_TRY(ident("ull"));
                out = nullptr;
                return {};
            case 't':
                eat();
                JSON_TRY(ident("rue"));
                out = true;
                return {};
            case 'f':
                eat();
                JSON_TRY(ident("alse"));
                out = false;
                return {};
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                bool positive = c != '-';
                if (!positive) eat();
                Number n;
                JSON_TRY(integer(positive, n));
                assign(out, n);
                return {};
            }
            case '"': {
                eat();
                out = Value::string_t();
                // The string is decoded directly into the value's own storage, which is why an
                // empty string is put there first.
                return string(out.get_ref<Value::string_t&>());
            }
            case '[': {
                JSON_TRY(enter());
                eat();
                out = Value::array();
                auto& array = out.get_ref<Value::array_t&>();
                for (bool first = true;; first = false) {
                    auto more = next_element(first);
                    if (!more) return failure(std::move(more.error()));
                    if (!*more) break;
                    // The element is added as null and then filled through a reference. The
                    // reference stays valid because the nested call writes only inside that
                    // element and never grows this array.
                    array.emplace_back();
                    JSON_TRY(value(array.back()));
                }
                eat();  // the closing bracket that next_element saw
                leave();
                return {};
            }
            case '{': {
                JSON_TRY(enter());
                eat();
                out = Value::object();
                auto& object = out.get_ref<Value::object_t&>();
                std::string key;
                for (bool first = true;; first = false) {
                    auto more = next_key(first, key);
                    if (!more) return failure(std::move(more.error()));
                    if (!*more) break;
                    JSON_TRY(colon());
                    // try_emplace leaves the key untouched when it is already present and moves it
                    // away otherwise. Either is fine here, since next_key clears the key before
                    // reading the next one.
                    auto [it, inserted] = object.try_emplace(std::move(key));
                    if (!inserted) it->second = nullptr;  // the last of repeated keys wins
                    JSON_TRY(value(it->second));
                }
                eat();
                leave();
                return {};
            }
            default: return failure(peek_error(kExpectedValue));
        }
    }

    // Before an array element: answers whether one follows (false with `]` standing next).
    Read<bool> next_element(bool first) {
        int c = skip_ws();
        if (c < 0) return failure(peek_error(kEofList));
        if (c == ']') return false;
        // The byte isn't checked for being the start of a value; for "[,1]" the read of the
        // element then fails on the comma.
        if (first) return true;
        if (c != ',') return failure(peek_error(kExpectedListCommaOrEnd));
        eat();
        c = skip_ws();
        if (c == ']') return failure(peek_error(kTrailingComma));
        // After a comma a value is due, so the end of the text is reported as a missing value and
        // not as an unfinished list.
        if (c < 0) return failure(peek_error(kEofValue));
        return true;
    }

    // Before an object member: reads its key, or answers false with `}` standing next.
    Read<bool> next_key(bool first, std::string& key) {
        int c = skip_ws();
        if (c < 0) return failure(peek_error(kEofObject));
        if (c == '}') return false;
        if (first) {
            if (c != '"') return failure(peek_error(kKeyMustBeString));
        } else {
            if (c != ',') return failure(peek_error(kExpectedObjectCommaOrEnd));
            eat();
            c = skip_ws();
            if (c == '}') return failure(peek_error(kTrailingComma));
            if (c < 0) return failure(peek_error(kEofValue));
            if (c != '"') return failure(peek_error(kKeyMustBeString));
        }
        eat();
        // string() appends, so without this the key of the previous member would stay in front.
        key.clear();
        JSON_TRY(string(key));
        return true;
    }

    Step colon() {
        int c = skip_ws();
        if (c == ':') {
            eat();
            return {};
        }
        return failure(peek_error(c < 0 ? kEofObject : kExpectedColon));
    }

    // After the content of an array whose reader may have stopped early.
    Step end_seq() {
        int c = skip_ws();
        if (c == ']') {
            eat();
            return {};
        }
        if (c == ',') {
            eat();
            // The argument is worked out first, so skip_ws has already moved the cursor to the
            // byte after the comma when peek_error takes its position.
            return failure(peek_error(skip_ws() == ']' ? kTrailingComma : kTrailingCharacters));
        }
        return failure(peek_error(c < 0 ? kEofList : kTrailingCharacters));
    }

    Step end_map() {
        int c = skip_ws();
        if (c == '}') {
            eat();
            return {};
        }
        // Unlike in end_seq, the comma isn't eaten and what follows it isn't looked at, so the
        // position is one past the comma itself.
        if (c == ',') return failure(peek_error(kTrailingComma));
        return failure(peek_error(c < 0 ? kEofObject : kTrailingCharacters));
    }

    // Reads the rest of a string whose opening quote was consumed, appending to `out`.
    Step string(std::string& out) {
        std::size_t start = m_at;
        std::size_t first_byte = out.size();
        bool non_ascii = false;
        for (;;) {
            std::uint8_t cls = 0;
            while (m_at < m_size) {
                cls = kStringClass[static_cast<unsigned char>(m_text[m_at])];
                if (cls == 1) break;
                non_ascii |= cls == 2;
                ++m_at;
            }
            if (m_at == m_size) return failure(error(kEofString));
            char c = m_text[m_at];
            if (c == '"') {
                out.append(m_text + start, m_at - start);
                ++m_at;
                // Strings of plain ASCII skip the check. Escapes need none, as unicode_escape
                // produces only valid sequences. The closing quote has been consumed, so the fault
                // is placed after the whole string and not at the bad byte.
                if (non_ascii && !valid_utf8(std::string_view(out).substr(first_byte)))
                    return failure(error(kInvalidCodePoint));
                return {};
            }
            if (c == '\\') {
                out.append(m_text + start, m_at - start);
                ++m_at;
                JSON_TRY(escape(out));
                // The next run begins after the escape; its source bytes must not be copied, as
                // the decoded character was appended already.
                start = m_at;
                continue;
            }
            // Steps over the control character so that the position counts it as consumed.
            ++m_at;
            return failure(error(kControlCharacter));
        }
    }

    Step escape(std::string& out) {
        if (m_at >= m_size) return failure(error(kEofString));
        char c = m_text[m_at++];
        switch (c) {
            case '"': out += '"'; return {};
            case '\\': out += '\\'; return {};
            case '/': out += '/'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'u': return unicode_escape(out);
            default: return failure(error(kInvalidEscape));
        }
    }

    Read<std::uint32_t> hex4() {
        // With fewer than four bytes left the cursor jumps to the end, so the fault is reported
        // there even if one of those bytes isn't a hex digit.
        if (m_size - m_at < 4) {
            m_at = m_size;
            return failure(error(kEofString));
        }
        std::uint32_t v = 0;
        bool ok = true;
        for (int k = 0; k < 4; ++k) {
            int d = hex_digit(m_text[m_at + k]);
            ok &= d >= 0;
            // A wrong digit gives -1, which is masked to 15 and spoils the number, but `ok`
            // already records the failure. All four bytes are consumed first, so the fault stands
            // after the group whichever digit was wrong.
            v = (v << 4) | static_cast<std::uint32_t>(d & 0xF);
        }
        m_at += 4;
        if (!ok) return failure(error(kInvalidEscape));
        return v;
    }

    // Characters above 0xFFFF come as two escapes, a high surrogate directly followed by a low
    // one. Either half alone is refused, since it has no valid UTF-8 form.
    Step unicode_escape(std::string& out) {
        auto first = hex4();
        if (!first) return failure(std::move(first.error()));
        std::uint32_t n = *first;
        if (n >= 0xDC00 && n <= 0xDFFF) return failure(error(kLoneLeadingSurrogate));
        if (n < 0xD800 || n > 0xDBFF) {
            push_utf8(out, n);
            return {};
        }
        for (char expected : {'\\', 'u'}) {
            if (m_at >= m_size) return failure(error(kEofString));
            if (m_text[m_at++] != expected) return failure(error(kUnexpectedEndOfHexEscape));
        }
        auto second = hex4();
        if (!second) return failure(std::move(second.error()));
        std::uint32_t n2 = *second;
        if (n2 < 0xDC00 || n2 > 0xDFFF) return failure(error(kLoneLeadingSurrogate));
        push_utf8(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return {};
    }

    // Reads a number whose minus sign, if any, was consumed.
    Step integer(bool positive, Number& out) {
        // Includes the minus sign, so that the text from here on is the complete number if it has
        // to be read again as a double.
        std::size_t start = positive ? m_at : m_at - 1;
        if (m_at >= m_size) return failure(error(kEofValue));
        char c = m_text[m_at++];
        std::uint64_t significand = 0;
        if (c == '0') {
            // A leading zero must stand alone: "01" fails at column 2, while "0", "0.5" and "0e1"
            // go on.
            if (is_digit(peek_or_null())) return failure(peek_error(kInvalidNumber));
        } else if (c >= '1' && c <= '9') {
            significand = static_cast<std::uint64_t>(c - '0');
            for (;;) {
                int d = peek_or_null();
                if (!is_digit(d)) break;
                auto digit = static_cast<std::uint64_t>(d - '0');
                // Tests before multiplying, so the sum never wraps. With 1844674407370955161 read
                // so far, a 5 still fits and gives the largest unsigned value; for a 6 the bound
                // drops to 1844674407370955160 and the number becomes a double.
                if (significand > (UINT64_MAX - digit) / 10) {
                    // Too large for 64 bits: the rest of the digits make it a double.
                    while (is_digit(peek_or_null())) eat();
                    return fraction_and_exponent(start, out);
                }
                eat();
                significand = significand * 10 + digit;
            }
        } else {
            return failure(error(kInvalidNumber));
        }
        int next = peek_or_null();
        if (next == '.' || next == 'e' || next == 'E') return fraction_and_exponent(start, out);
        if (positive) {
            out.kind = Number::Kind::Unsigned;
            out.u = significand;
        } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
            out.kind = Number::Kind::Float;
            out.f = -static_cast<double>(significand);
        } else {
            out.kind = Number::Kind::Signed;
            // Negating as unsigned also handles the magnitude 2^63: the subtraction wraps to 2^63
            // itself, and the cast makes it the smallest signed value. Negating after the cast
            // would overflow.
            out.i = static_cast<std::int64_t>(0 - significand);
        }
        return {};
    }

    // Both parts are optional here, because integer() also comes this way for a plain integer too
    // large for 64 bits. This function first checks the grammar and moves the cursor, then
    // converts the whole text from `start` in one go, so rounding happens only once.
    Step fraction_and_exponent(std::size_t start, Number& out) {
        if (peek_or_null() == '.') {
            eat();
            std::size_t digits = 0;
            while (is_digit(peek_or_null())) {
                eat();
                ++digits;
            }
            // At least one digit must follow the point: "1." ends too early, and "1.x" is an
            // invalid number at column 3.
            if (digits == 0) return failure(peek_error(m_at < m_size ? kInvalidNumber : kEofValue));
        }
        int e = peek_or_null();
        if (e == 'e' || e == 'E') {
            eat();
            int sign = peek_or_null();
            bool positive_exponent = sign != '-';
            if (sign == '+' || sign == '-') eat();
            if (m_at >= m_size) return failure(error(kEofValue));
            char d = m_text[m_at++];
            if (!is_digit(d)) return failure(error(kInvalidNumber));
            std::int64_t exponent = d - '0';
            while (is_digit(peek_or_null())) {
                exponent = exponent * 10 + (m_text[m_at] - '0');
                eat();
                // Checked after every digit, so the 64-bit exponent can't overflow however many
                // digits follow.
                if (exponent > INT32_MAX) {
                    // An exponent beyond 32 bits: infinity is refused, anything else is zero.
                    std::size_t mantissa_end = start;
                    while (m_text[mantissa_end] != 'e' && m_text[mantissa_end] != 'E') ++mantissa_end;
                    // The size of the exponent doesn't matter when the mantissa has no digit but
                    // zero. So "0e2147483648" is 0.0 and "1e-2147483648" is 0.0 as well, while
                    // "1e2147483648" is refused. The search above ends because an exponent letter
                    // was consumed on the way here.
                    bool zero = std::none_of(m_text + start, m_text + mantissa_end,
                                             [](char ch) { return ch >= '1' && ch <= '9'; });
                    if (!zero && positive_exponent) return failure(error(kNumberOutOfRange));
                    while (is_digit(peek_or_null())) eat();
                    out.kind = Number::Kind::Float;
                    out.f = m_text[start] == '-' ? -0.0 : 0.0;
                    return {};
                }
            }
        }
        const char* first = m_text + start;
        const char* last = m_text + m_at;
        double value = 0;
        // Works on the text directly, without a terminating null and independent of the locale. It
        // takes the leading minus sign as part of the number.
        auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec == std::errc::result_out_of_range) {
            // Overflow is refused; underflow gives zero or a subnormal value.
            std::string copy(first, last);
            // from_chars reports overflow and underflow with the same code and leaves the value
            // unchanged, so strtod tells them apart: infinity for a number too large, zero or a
            // tiny value for one too small. It needs a terminated string, hence the copy.
            value = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(value)) return failure(error(kNumberOutOfRange));
        } else if (ec != std::errc() || ptr != last) {
            return failure(error(kInvalidNumber));
        }
        out.kind = Number::Kind::Float;
        out.f = value;
        return {};
    }

    // Keeps the kind that integer() chose, so the value later answers is_number_unsigned,
    // is_number_integer or is_number_float according to how it was written.
    static void assign(Value& out, const Number& n) {
        switch (n.kind) {
            case Number::Kind::Unsigned: out = static_cast<Value::number_unsigned_t>(n.u); break;
            case Number::Kind::Signed: out = static_cast<Value::number_integer_t>(n.i); break;
            case Number::Kind::Float: out = n.f; break;
        }
    }

    // The type fault for the value that stands next, which is read to be described.
    Fault invalid_type_here(std::string_view expected) {
        std::string found;
        int c = peek_or_null();
        switch (c) {
            case 'n':
                eat();
                if (auto s = ident("ull"); !s) return s.error();
                found = "null";
                break;
            case 't':
                eat();
                if (auto s = ident("rue"); !s) return s.error();
                found = "boolean `true`";
                break;
            case 'f':
                eat();
                if (auto s = ident("alse"); !s) return s.error();
                found = "boolean `false`";
                break;
            case '-':
            case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                if (c == '-') eat();
                Number n;
                if (auto s = integer(c != '-', n); !s) return s.error();
                found = describe(n);
                break;
            }
            case '"': {
                eat();
                std::string text;
                if (auto s = string(text); !s) return s.error();
                found = "string " + debug_quote(text);
                break;
            }
            case '[': found = "sequence"; break;
            case '{': found = "map"; break;
            default: return peek_error(kExpectedValue);
        }
        return fix(Fault{json::invalid_type(found, expected)});
    }

    std::size_t offset() const { return m_at; }
    std::string_view text() const { return {m_text, m_size}; }

private:
    const char* m_text;
    std::size_t m_size;
    std::size_t m_at = 0;
    int m_depth = kMaxDepth;
};

std::string with_position(std::string_view text, const Fault& fault) {
    if (fault.at < 0) return fault.text;
    auto at = static_cast<std::size_t>(fault.at);
    std::string_view before = text.substr(0, at);
    std::size_t newline = before.rfind('\n');
    std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n'));
    return fmt::format("{} at line {} column {}", fault.text, line, at - line_start);
}

// ---- reading records from text --------------------------------------------------------------------

class TextDecoder;

// Hands the elements of an array to a visitor one by one. Each is read by the decoder that opened
// the array, as all share the parser's cursor; so the visitor must consume exactly one value per
// element.
class TextSeq final : public SeqAccess {
public:
    TextSeq(Parser& p, Decoder& d) : m_parser(p), m_decoder(d) {}
    Read<bool> next(FnRef<Step(Decoder&)> element) override {
        auto more = m_parser.next_element(m_first);
        if (!more || !*more) return more;
        m_first = false;
        JSON_TRY(element(m_decoder));
        return true;
    }

private:
    Parser& m_parser;
    Decoder& m_decoder;
    bool m_first = true;
};

// Goes through an object's members in the order of the text, repeated keys included. After each
// key the visitor must call value() or skip_value() once, since these consume the colon and the
// value before the next key can be read.
class TextMap final : public MapAccess {
public:
    TextMap(Parser& p, Decoder& d) : m_parser(p), m_decoder(d) {}
    Read<bool> next_key(std::string& key) override {
        auto more = m_parser.next_key(m_first, key);
        m_first = false;
        return more;
    }
    Step value(FnRef<Step(Decoder&)> read) override {
        JSON_TRY(m_parser.colon());
        return read(m_decoder);
    }
    Step skip_value() override {
        JSON_TRY(m_parser.colon());
        // Skipping still parses the value in full, so a syntax fault or too deep nesting inside an
        // ignored member fails the read too.
        Value ignored;
        return m_parser.value(ignored);
    }

private:
    Parser& m_parser;
    Decoder& m_decoder;
    bool m_first = true;
};

// Reads typed values straight from the text without building a document first. Each method looks
// at the next byte, reports a missing value or a wrong type, and otherwise lets the parser read on
// from there.
class TextDecoder final : public Decoder {
public:
    explicit TextDecoder(Parser& p) : m_p(p) {}

    Step string(std::string& out, std::string_view expected) override {
        int c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c != '"') return failure(m_p.invalid_type_here(expected));
        m_p.eat();
        out.clear();
        return m_p.string(out);
    }

    Step boolean(bool& out) override {
        int c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c == 't' || c == 'f') {
            m_p.eat();
            JSON_TRY(m_p.ident(c == 't' ? "rue" : "alse"));
            out = c == 't';
            return {};
        }
        return failure(m_p.invalid_type_here("a boolean"));
    }

    Step number(FnRef<Step(const Number&)> visit, std::string_view expected) override {
        int c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c != '-' && !is_digit(c)) return failure(m_p.invalid_type_here(expected));
        // integer() expects the sign to be consumed and is told about it through its first
        // argument.
        if (c == '-') m_p.eat();
        Number n;
        JSON_TRY(m_p.integer(c != '-', n));
        Step step = visit(n);
        // A visitor that refuses the number, for instance for its range, knows no position; the
        // fault is placed just after the number.
        if (!step) return failure(m_p.fix(std::move(step.error())));
        return {};
    }

    Step any(Value& out) override { return m_p.value(out); }

    // Consumes the value only if it is null. Otherwise just white space is skipped, so the caller
    // can go on to read the same value as another type; at the end of the text that next read
    // reports the fault.
    Read<bool> null() override {
        if (m_p.skip_ws() != 'n') return false;
        m_p.eat();
        JSON_TRY(m_p.ident("ull"));
        return true;
    }

    Step record(std::string_view expected, FnRef<Step(MapAccess&)> as_map, FnRef<Step(SeqAccess&)> as_seq) override {
        int c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c == '[') return nested(as_seq);
        if (c == '{') return nested(as_map);
        return failure(m_p.invalid_type_here(expected));
    }

    Step sequence(std::string_view expected, FnRef<Step(SeqAccess&)> visit) override {
        int c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c == '[') return nested(visit);
        return failure(m_p.invalid_type_here(expected));
    }

    Step map(std::string_view expected, FnRef<Step(MapAccess&)> visit) override {
        int c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c == '{') return nested(visit);
        return failure(m_p.invalid_type_here(expected));
    }

    // Accepts the name of a variant either as a plain string or as an object whose only member has
    // that name and the value null. The visitor gets the name before the rest is checked, so a
    // call that succeeded there can still end in a fault.
    Step variant(FnRef<Step(std::string_view)> tag) override {
        int c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c == '"') return read_tag(tag);
        if (c != '{') return failure(m_p.peek_error(kExpectedValue));
        JSON_TRY(m_p.enter());
        m_p.eat();
        JSON_TRY(read_tag(tag));
        JSON_TRY(m_p.colon());
        c = m_p.skip_ws();
        if (c < 0) return failure(m_p.peek_error(kEofValue));
        if (c == 'n') {
            m_p.eat();
            JSON_TRY(m_p.ident("ull"));
        } else {
            return failure(m_p.invalid_type_here("unit"));
        }
        m_p.leave();
        c = m_p.skip_ws();
        if (c == '}') {
            m_p.eat();
            return {};
        }
        // Uses error and not peek_error, so the position is the offset of the offending byte and
        // not one past it.
        return failure(m_p.error(c < 0 ? kEofObject : kExpectedValue));
    }

private:
    Step read_tag(FnRef<Step(std::string_view)> tag) {
        std::string text;
        JSON_TRY(string(text, "variant identifier"));
        Step step = tag(text);
        if (!step) return failure(m_p.fix(std::move(step.error())));
        return {};
    }

    // Reads an array or object whose opening bracket stands next; a fault that the visitor raised
    // without position is placed after the closing bracket (or where closing failed).
    template <class Access>
    Step nested(FnRef<Step(Access&)> visit) {
        JSON_TRY(m_p.enter());
        m_p.eat();
        Step result;
        Step closed;
        if constexpr (std::is_same_v<Access, SeqAccess>) {
            TextSeq seq(m_p, *this);
            result = visit(seq);
            // Runs even when the visitor failed, because closing moves the cursor to where a fault
            // without position is to be placed. For an object such as {"a":1} that lacks a
            // required field, that is column 7, after the brace.
            closed = m_p.end_seq();
        } else {
            TextMap map(m_p, *this);
            result = visit(map);
            closed = m_p.end_map();
        }
        m_p.leave();
        // The visitor's fault goes first: when it stopped in the middle, closing usually fails as
        // well, but only as a consequence.
        if (!result) return failure(m_p.fix(std::move(result.error())));
        return closed;
    }

    Parser& m_p;
};

// ---- reading records from a parsed value ----------------------------------------------------------

class ValueDecoder final : public Decoder {
public:
    explicit ValueDecoder(const Value& v) : m_v(v) {}

    Step string(std::string& out, std::string_view expected) override {
        if (!m_v.is_string()) return mismatch(expected);
        out = m_v.get_ref<const Value::string_t&>();
        return {};
    }
    Step boolean(bool& out) override {
        if (!m_v.is_boolean()) return mismatch("a boolean");
        out = m_v.get<bool>();
        return {};
    }
    Step number(FnRef<Step(const Number&)> visit, std::string_view expected) override {
        Number n;
        // Asked first because nlohmann's is_number_integer is also true for unsigned values. The
        // kind of `n` isn't set here or for non-negative signed values, as Unsigned is what a
        // fresh Number stands for.
        if (m_v.is_number_unsigned()) {
            n.u = m_v.get<std::uint64_t>();
        } else if (m_v.is_number_integer()) {
            auto i = m_v.get<std::int64_t>();
            // A value built in code may hold 5 as signed, whereas the text "5" reads as unsigned.
            // Passing it on as unsigned lets visitors see the same kind from both sources.
            if (i >= 0) {
                n.u = static_cast<std::uint64_t>(i);
            } else {
                n.kind = Number::Kind::Signed;
                n.i = i;
            }
        } else if (m_v.is_number_float()) {
            n.kind = Number::Kind::Float;
            n.f = m_v.get<double>();
        } else {
            return mismatch(expected);
        }
        return visit(n);
    }
    Step any(Value& out) override {
        out = m_v;
        return {};
    }
    // Nothing is consumed, so the same value can still be read as another type after the answer
    // false.
    Read<bool> null() override { return m_v.is_null(); }

    Step record(std::string_view expected, FnRef<Step(MapAccess&)> as_map, FnRef<Step(SeqAccess&)> as_seq) override {
        if (m_v.is_array()) return array(as_seq);
        if (m_v.is_object()) return object(as_map);
        return mismatch(expected);
    }
    Step sequence(std::string_view expected, FnRef<Step(SeqAccess&)> visit) override {
        if (!m_v.is_array()) return mismatch(expected);
        return array(visit);
    }
    Step map(std::string_view expected, FnRef<Step(MapAccess&)> visit) override {
        if (!m_v.is_object()) return mismatch(expected);
        return object(visit);
    }
    Step variant(FnRef<Step(std::string_view)> tag) override {
        if (m_v.is_string()) return tag(m_v.get_ref<const Value::string_t&>());
        if (!m_v.is_object()) return mismatch("string or map");
        // An empty object is refused here as well, which makes the access to the first member
        // below valid.
        if (m_v.size() != 1) return failure(Fault{invalid_value("map", "map with a single key")});
        auto it = m_v.begin();
        JSON_TRY(tag(it.key()));
        if (!it.value().is_null()) return failure(Fault{invalid_type(describe(it.value()), "unit")});
        return {};
    }

private:
    std::unexpected<Fault> mismatch(std::string_view expected) const {
        return failure(Fault{invalid_type(describe(m_v), expected)});
    }

    Step array(FnRef<Step(SeqAccess&)> visit) {
        struct Seq final : SeqAccess {
            const Value::array_t& items;
            std::size_t next_index = 0;
            explicit Seq(const Value::array_t& a) : items(a) {}
            Read<bool> next(FnRef<Step(Decoder&)> element) override {
                if (next_index >= items.size()) return false;
                // Each element gets a decoder of its own that lives only for this call, so the
                // visitor must not keep a reference to it.
                ValueDecoder d(items[next_index++]);
                JSON_TRY(element(d));
                return true;
            }
        };
        Seq seq(m_v.get_ref<const Value::array_t&>());
        JSON_TRY(visit(seq));
        // Plays the part of end_seq: a visitor that stops before the last element fails the read.
        // The text gives the array's full length, not the number left over.
        if (seq.next_index < seq.items.size())
            return failure(Fault{invalid_length(seq.items.size(), "fewer elements in array")});
        return {};
    }

    // Members come in the order in which the object stores them, and each key once, since repeated
    // keys were merged when the value was built. Members the visitor doesn't ask for are passed
    // over without a fault.
    Step object(FnRef<Step(MapAccess&)> visit) {
        struct Map final : MapAccess {
            Value::object_t::const_iterator it, end;
            bool started = false;
            Read<bool> next_key(std::string& key) override {
                // Advances only when the next key is asked for, so that value() still finds the
                // member whose key was just handed out, and skip_value() has nothing to do. The
                // answer false is final; asking again would step past the end.
                if (started) ++it;
                started = true;
                if (it == end) return false;
                key = it->first;
                return true;
            }
            Step value(FnRef<Step(Decoder&)> read) override {
                ValueDecoder d(it->second);
                return read(d);
            }
            Step skip_value() override { return {}; }
        };
        const auto& object = m_v.get_ref<const Value::object_t&>();
        Map map;
        map.it = object.begin();
        map.end = object.end();
        return visit(map);
    }

    const Value& m_v;
};

}  // namespace

// The value is handed out only if nothing but white space follows it; a fault in either step is
// given its line and column here.
Result<Value> parse(std::string_view text) {
    Parser parser(text);
    Value out;
    Step step = parser.value(out);
    if (step) step = parser.end();
    if (!step) return std::unexpected(with_position(text, step.error()));
    return out;
}

Status read_text(std::string_view text, FnRef<Step(Decoder&)> read) {
    Parser parser(text);
    TextDecoder decoder(parser);
    Step step = read(decoder);
    if (step) step = parser.end();
    // Faults raised by the caller's own function outside any number, tag, array or object still
    // lack a position, so they get the place where reading stopped. Since end() runs only after
    // success, a fault from `read` is never replaced by one about trailing characters.
    if (!step) return std::unexpected(with_position(text, parser.fix(std::move(step.error()))));
    return {};
}

Status read_value(const Value& value, FnRef<Step(Decoder&)> read) {
    ValueDecoder decoder(value);
    Step step = read(decoder);
    // Only the text is passed on, without line and column.
    if (!step) return std::unexpected(std::move(step.error().text));
    return {};
}

}  // namespace ombrix::json
