/*
 * Reads UTF-8 text one code point at a time through ICU and builds the trimming, splitting and
 * name checks on that. Bytes that don't decode are neither whitespace nor part of a name: they
 * stop a trim, survive whitespace removal and make a name invalid. The functions that return views
 * point into the caller's text, which must outlive them.
 */
#include "src/simulator/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ombrix::simulator {

namespace {

// The code point at `offset`, which moves past it. Invalid bytes come out as a negative value, which
// has no property.
UChar32 next_code_point(std::string_view text, std::size_t& offset) {
    UChar32 c = 0;
    auto length = static_cast<std::int32_t>(text.size());
    auto index = static_cast<std::int32_t>(offset);
    // Moves the index at least one byte even on malformed input, which is what lets the callers'
    // loops end. The offset must be below the text's size.
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), index, length, c);
    offset = static_cast<std::size_t>(index);
    return c;
}

bool is_numeric(UChar32 c) {
    auto type = u_charType(c);
    // Wider than ASCII digits: Roman numeral characters and fractions such as ½ count too.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

template <class Keep>
std::string_view trim(std::string_view text, Keep is_trimmed) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        UChar32 c = next_code_point(text, next);
        if (c < 0 || !is_trimmed(c)) break;
        start = next;
    }
    text.remove_prefix(start);
    // From the end: step back over one code point at a time.
    std::size_t end = text.size();
    // If the first loop removed everything, the text is empty and this one doesn't run. The start
    // limit of 0 keeps U8_PREV from reading before the view.
    while (end > 0) {
        auto index = static_cast<std::int32_t>(end);
        UChar32 c = 0;
        U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, index, c);
        if (c < 0 || !is_trimmed(c)) break;
        end = static_cast<std::size_t>(index);
    }
    return text.substr(0, end);
}

}  // namespace

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

// "a\r\n\nb\n" gives "a", "" and "b": blank lines are kept, which preserves them when the lines
// are joined again.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // A carriage return at the very end of the text, with no line feed after it, stays in the
        // line.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (feed == std::string_view::npos) break;
        text.remove_prefix(feed + 1);
    }
    return lines;
}

std::string_view trim_start(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        UChar32 c = next_code_point(text, next);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) break;
        start = next;
    }
    return text.substr(start);
}

std::string remove_white_space(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        UChar32 c = next_code_point(text, offset);
        // The sign is checked first because a negative value would turn into a huge char32_t in
        // the cast.
        if (c >= 0 && is_white_space(static_cast<char32_t>(c))) continue;
        kept.append(text.substr(start, offset - start));
    }
    return kept;
}

bool has_non_white_space(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        UChar32 c = next_code_point(text, offset);
        if (c < 0 || !is_white_space(static_cast<char32_t>(c))) return true;
    }
    return false;
}

// Turns `(':robot'` or `'shared');` into the quoted name alone, whichever part of the include call
// the item came from.
std::string_view trim_list_item(std::string_view text) {
    return trim(text, [](UChar32 c) {
        return c == '(' || c == ')' || c == ';' || is_white_space(static_cast<char32_t>(c));
    });
}

bool is_module_name(std::string_view text) {
    if (text.empty()) return false;
    std::size_t offset = 0;
    while (offset < text.size()) {
        UChar32 c = next_code_point(text, offset);
        if (c < 0) return false;
        // The property covers letters of all scripts, so `робот2` passes while `my.robot` and `a
        // b` fail.
        if (c == '-' || c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || is_numeric(c)) continue;
        return false;
    }
    return true;
}

}  // namespace ombrix::simulator
