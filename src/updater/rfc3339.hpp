#pragma once
// Reading date-times of the form RFC 3339 gives them ("2026-02-01T12:30:00.5+01:00"), as update
// feeds state their publication time.

#include <cstdint>
#include <string_view>

#include "base/result.hpp"

namespace ombrix::updater {

struct DateTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;  // 60 for a leap second
    std::uint32_t nanosecond = 0;
    int offset_minutes = 0;  // east of UTC; "Z" and "-00:00" give 0

    friend bool operator==(const DateTime&, const DateTime&) = default;
};

// Reads the whole text as "date T time offset": the separator T, t or a blank; fractions of a second
// of one digit or more (kept to the nanosecond); the offset Z, z or ±hh:mm. Days are checked against
// their month and year.
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace ombrix::updater
