#pragma once
// Semantic Versioning 2.0.0 versions: parsing, the text form and the orderings the program needs.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.hpp"

namespace ombrix::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    // Dot-separated identifiers without the leading "-" and "+"; empty when there are none.
    std::string pre;
    std::string build;

    // Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" strictly: no leading zeros in numbers and numeric
    // pre-release identifiers, no empty identifiers, identifiers of [0-9A-Za-z-] only, nothing around it.
    static Result<Version> parse(std::string_view text);

    // "2026.1.1", with "-pre" and "+build" when present.
    std::string to_string() const;

    // Equal in every part, build metadata included.
    friend bool operator==(const Version&, const Version&) = default;
    // The total order used to decide whether a release is newer: precedence first, and only
    // between versions of equal precedence, the build metadata (see compare_build).
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Precedence as Semantic Versioning defines it: major, minor and patch numerically, then a version
// without pre-release above one with it, then the pre-release identifiers one by one (numeric
// ones numerically and below alphanumeric ones, alphanumeric ones in ASCII order, a longer list
// above its own prefix). Build metadata plays no part.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// Build metadata order: none below some; identifiers one by one as for pre-releases, except that
// numbers compare by value with leading zeros ignored and, at equal value, fewer digits first.
std::strong_ordering compare_build(std::string_view a, std::string_view b);

}  // namespace ombrix::semver

template <>
struct fmt::formatter<ombrix::semver::Version> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const ombrix::semver::Version& v, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
    }
};
