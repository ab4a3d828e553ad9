/*
 * Reads strict version text into a Version and puts versions in order. Version::parse walks the
 * text once with one index: read_number takes a number and moves the index past it, and
 * check_identifiers passes the optional pre-release and build texts before they are copied.
 * Failures after the check for empty text name an index in the whole text. Both orderings go
 * through compare_identifiers and differ only in how two numeric identifiers compare; operator<=>
 * asks for precedence first and turns to the build metadata on a tie.
 */
#include "base/semver/semver.hpp"

#include <algorithm>

namespace ombrix::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// The empty text needs its own test, because std::all_of holds for an empty range.
bool is_numeric(std::string_view id) { return !id.empty() && std::all_of(id.begin(), id.end(), is_digit); }

std::string shown(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes and parts of UTF-8 sequences are shown as hex, so that the message itself
    // stays printable ASCII.
    if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
    return fmt::format("byte 0x{:02X}", u);
}

// Reads the number of one version part at pos, leaving pos after it.
Result<std::uint64_t> read_number(std::string_view text, std::size_t& pos, std::string_view part) {
    const std::size_t start = pos;
    if (pos >= text.size()) return fail(fmt::format("the {} version is missing at index {}", part, pos));
    if (!is_digit(text[pos]))
        return fail(fmt::format("unexpected {} where the {} version should start, at index {}", shown(text[pos]), part, pos));
    std::uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
        // Tested before multiplying, so the value can't wrap: after 1844674407370955161 the digit
        // 5 still fits and gives UINT64_MAX, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return fail(fmt::format("the {} version at index {} is too large", part, start));
        value = value * 10 + digit;
        ++pos;
    }
    // A lone "0" is one digit long and passes; "01" is two and fails.
    if (pos - start > 1 && text[start] == '0') return fail(fmt::format("the {} version at index {} has a leading zero", part, start));
    return value;
}

// Checks the dot-separated identifiers of a pre-release or build text that starts at index offset.
Status check_identifiers(std::string_view ids, std::size_t offset, std::string_view kind, bool numbers_strict) {
    std::size_t start = 0;
    while (true) {
        // Clamping npos to the size lets the last identifier take the same path as the others.
        // After a trailing dot, as in "rc.", start equals the size, so the next identifier is
        // empty and refused.
        const std::size_t dot = std::min(ids.find('.', start), ids.size());
        const std::string_view id = ids.substr(start, dot - start);
        if (id.empty()) return fail(fmt::format("empty {} identifier at index {}", kind, offset + start));
        for (std::size_t i = 0; i < id.size(); ++i)
            if (!is_identifier_char(id[i]))
                return fail(fmt::format("unexpected {} in the {} at index {}", shown(id[i]), kind, offset + start + i));
        if (numbers_strict && id.size() > 1 && id[0] == '0' && is_numeric(id))
            return fail(fmt::format("the numeric {} identifier at index {} has a leading zero", kind, offset + start));
        if (dot == ids.size()) return {};
        start = dot + 1;
    }
}

// Compares two texts of digits by value; leading zeros have been removed by the caller or are absent.
std::strong_ordering compare_digits(std::string_view a, std::string_view b) {
    // Comparing texts avoids converting, so identifiers of any length work without overflow. More
    // digits mean a larger value only while neither text has leading zeros.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

// A text of zeros becomes empty, which compare_digits then ranks below any other number.
std::string_view without_leading_zeros(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : digits.substr(first);
}

// Compares dot-separated identifier lists one by one; numeric identifiers sort below alphanumeric
// ones and a list sorts above its own prefix.
template <class CompareNumbers>
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b, CompareNumbers compare_numbers) {
    std::size_t ia = 0, ib = 0;
    while (true) {
        const bool a_done = ia > a.size(), b_done = ib > b.size();
        // An index passes the size only once the last identifier has been used. For "rc" and
        // "rc.1" the first round ties, then ia is 3 of 2 and ib is 3 of 4, so the shorter list
        // sorts below.
        if (a_done || b_done) return !a_done <=> !b_done;
        const std::size_t da = std::min(a.find('.', ia), a.size()), db = std::min(b.find('.', ib), b.size());
        const std::string_view x = a.substr(ia, da - ia), y = b.substr(ib, db - ib);
        const bool xn = is_numeric(x), yn = is_numeric(y);
        std::strong_ordering order = std::strong_ordering::equal;
        if (xn && yn) order = compare_numbers(x, y);
        else if (xn != yn) order = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        else order = x.compare(y) <=> 0;
        if (order != 0) return order;
        ia = da + 1;
        ib = db + 1;
    }
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
    if (text.empty()) return fail("empty version text");
    Version v;
    std::size_t pos = 0;
    v.major = TRY(read_number(text, pos, "major"));
    if (pos >= text.size() || text[pos] != '.') return fail(fmt::format("expected '.' after the major version at index {}", pos));
    ++pos;
    v.minor = TRY(read_number(text, pos, "minor"));
    if (pos >= text.size() || text[pos] != '.') return fail(fmt::format("expected '.' after the minor version at index {}", pos));
    ++pos;
    v.patch = TRY(read_number(text, pos, "patch"));
    if (pos < text.size() && text[pos] == '-') {
        // The pre-release ends at the first '+', so "1.0.0-rc.1+b5" gives "rc.1" and "b5". A '-'
        // after the '+' belongs to the build text.
        const std::size_t end = std::min(text.find('+', pos), text.size());
        TRY_STATUS(check_identifiers(text.substr(pos + 1, end - pos - 1), pos + 1, "pre-release", true));
        v.pre = std::string(text.substr(pos + 1, end - pos - 1));
        pos = end;
    }
    if (pos < text.size() && text[pos] == '+') {
        TRY_STATUS(check_identifiers(text.substr(pos + 1), pos + 1, "build metadata", false));
        v.build = std::string(text.substr(pos + 1));
        pos = text.size();
    }
    if (pos < text.size())
        return fail(fmt::format("unexpected {} after the patch version at index {}", shown(text[pos]), pos));
    return v;
}

std::string Version::to_string() const {
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

std::strong_ordering compare_precedence(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release sorts above its own pre-releases.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
    return compare_identifiers(a.pre, b.pre, compare_digits);
}

std::strong_ordering compare_build(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    return compare_identifiers(a, b, [](std::string_view x, std::string_view y) {
        if (auto c = compare_digits(without_leading_zeros(x), without_leading_zeros(y)); c != 0) return c;
        // Equal values still differ when their zeros do: "007" sorts above "7". Without this
        // tie-break operator<=> could call two versions equal that operator== tells apart.
        return x.size() <=> y.size();
    });
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
    if (auto c = compare_precedence(a, b); c != 0) return c;
    return compare_build(a.build, b.build);
}

}  // namespace ombrix::semver
