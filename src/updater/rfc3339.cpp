/*
 * Parses a date-time strictly from left to right: a Reader holds the position, and parse_rfc3339
 * takes one component after another, checking its range before going on. The first mismatch ends
 * the parse with an error that names the component or the index. Nothing is converted to UTC; the
 * fields stay as written beside their offset, so one instant written with two offsets gives
 * unequal DateTimes.
 */
#include "src/updater/rfc3339.hpp"

#include <fmt/format.h>

namespace ombrix::updater {

namespace {

// A cursor over text it doesn't own, so the viewed characters must outlive it. The position only
// moves forward.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // Exactly `digits` decimal digits as the named component.
    Result<int> number(int digits, std::string_view component) {
        int value = 0;
        for (int i = 0; i < digits; ++i) {
            if (m_pos >= m_text.size()) return fail(fmt::format("the {} is incomplete at index {}", component, m_pos));
            char c = m_text[m_pos];
            if (c < '0' || c > '9') return fail(fmt::format("the {} has a non-digit at index {}", component, m_pos));
            value = value * 10 + (c - '0');
            ++m_pos;
        }
        return value;
    }

    // Consumes one character, which may be any of those in `accepted`; `what` only words the
    // error.
    Status literal(std::string_view accepted, std::string_view what) {
        if (m_pos >= m_text.size() || accepted.find(m_text[m_pos]) == std::string_view::npos)
            return fail(fmt::format("expected {} at index {}", what, m_pos));
        ++m_pos;
        return {};
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    // The '\0' given at the end matches no character the parser looks for, so callers can compare
    // without testing at_end first.
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
    std::size_t pos() const { return m_pos; }
    void advance() { ++m_pos; }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; parse_rfc3339 checks it before calling.
// February has 29 days in 2000 and 2024, but 28 in 1900.
int days_in_month(int year, int month) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

Status in_range(int value, int low, int high, std::string_view component) {
    if (value < low || value > high) return fail(fmt::format("the {} {} is out of range", component, value));
    return {};
}

}  // namespace

Result<DateTime> parse_rfc3339(std::string_view text) {
    Reader r(text);
    DateTime t;
    t.year = TRY(r.number(4, "year"));
    TRY_STATUS(r.literal("-", "'-' after the year"));
    t.month = TRY(r.number(2, "month"));
    TRY_STATUS(in_range(t.month, 1, 12, "month"));
    TRY_STATUS(r.literal("-", "'-' after the month"));
    t.day = TRY(r.number(2, "day"));
    TRY_STATUS(in_range(t.day, 1, days_in_month(t.year, t.month), "day"));
    TRY_STATUS(r.literal("Tt ", "'T' between the date and the time"));
    t.hour = TRY(r.number(2, "hour"));
    TRY_STATUS(in_range(t.hour, 0, 23, "hour"));
    TRY_STATUS(r.literal(":", "':' after the hour"));
    t.minute = TRY(r.number(2, "minute"));
    TRY_STATUS(in_range(t.minute, 0, 59, "minute"));
    TRY_STATUS(r.literal(":", "':' after the minute"));
    t.second = TRY(r.number(2, "second"));
    TRY_STATUS(in_range(t.second, 0, 60, "second"));
    if (r.peek() == '.') {
        r.advance();
        int digits = 0;
        std::uint32_t scale = 100'000'000;
        // Any number of digits is valid; those past the ninth are finer than a nanosecond and dropped.
        while (r.peek() >= '0' && r.peek() <= '9') {
            // The scale starts at a tenth of a second in nanoseconds and shrinks tenfold per
            // digit: ".25" adds 200,000,000 and then 50,000,000.
            if (++digits <= 9) t.nanosecond += static_cast<std::uint32_t>(r.peek() - '0') * scale;
            scale /= 10;
            r.advance();
        }
        if (digits == 0) return fail(fmt::format("the fraction of a second has no digits at index {}", r.pos()));
    }
    if (r.peek() == 'Z' || r.peek() == 'z') {
        r.advance();
    } else {
        // Kept before literal() consumes it. At the end of the text this is '\0', which literal()
        // then refuses.
        char sign = r.peek();
        TRY_STATUS(r.literal("+-", "'Z' or an offset"));
        int hours = TRY(r.number(2, "offset hour"));
        TRY_STATUS(in_range(hours, 0, 23, "offset hour"));
        TRY_STATUS(r.literal(":", "':' in the offset"));
        int minutes = TRY(r.number(2, "offset minute"));
        TRY_STATUS(in_range(minutes, 0, 59, "offset minute"));
        // The sign applies to hours and minutes together: "+05:30" gives 330 and "-03:30" gives
        // -210.
        t.offset_minutes = (sign == '-' ? -1 : 1) * (hours * 60 + minutes);
    }
    if (!r.at_end()) return fail(fmt::format("unexpected text after the offset at index {}", r.pos()));
    return t;
}

}  // namespace ombrix::updater
