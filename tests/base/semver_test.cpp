/*
 * Checks how version texts are read, printed and ordered. The helper v parses a text the test
 * expects to be good and hands back the Version, so the ordering and printing checks can be
 * written on plain texts. Refused texts go through Version::parse directly, because there the
 * error message is what is compared. Two orders are told apart: <=> also ranks build metadata,
 * while compare_precedence leaves it out.
 */
#include "base/semver/semver.hpp"

#include <gtest/gtest.h>

namespace ombrix::semver {

namespace {
// A parse failure is recorded without ending the test, since a fatal gtest assertion can't be used
// in a function that returns a value. The default Version then stands in for the result, so the
// caller's own checks go on and may fail as well.
Version v(std::string_view text) {
    auto parsed = Version::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text << ": " << (parsed ? "" : parsed.error());
    return parsed.value_or(Version{});
}
}  // namespace

TEST(Semver, ParsesAndPrintsTheSameText) {
    // 18446744073709551615 is the largest 64-bit unsigned value, so it must still parse; the
    // refusal table below holds the next number up. In "1.0.0--" the second hyphen is itself the
    // pre-release identifier, and "0A" may start with a zero because it isn't numeric.
    for (std::string_view text : {"2026.1.1", "0.0.0", "1.2.3-rc.1", "1.2.3+b", "1.2.3-alpha.0.x-y+build.007.z",
                                  "18446744073709551615.0.0", "1.0.0--", "1.0.0-0A"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(v(text).to_string(), text);
        EXPECT_EQ(fmt::format("OmbrixStudio/{}", v(text)), fmt::format("OmbrixStudio/{}", text));
    }
    const auto parsed = v("2026.1.2-nightly.3+abc");
    EXPECT_EQ(parsed.major, 2026u);
    EXPECT_EQ(parsed.minor, 1u);
    EXPECT_EQ(parsed.patch, 2u);
    EXPECT_EQ(parsed.pre, "nightly.3");
    EXPECT_EQ(parsed.build, "abc");
}

TEST(Semver, RefusesTextsThatAreNotVersions) {
    struct Case {
        std::string_view text, error;
    };
    // Indexes count bytes from zero. In "1.2.3-a..b" the dots after a sit at 7 and 8, and the
    // empty identifier is reported at 8, where it should have started. An error at the end of the
    // text has the text's length as its index, as 3 for "1.2".
    const Case cases[] = {
        {"", "empty version text"},
        {"v1.2.3", "unexpected 'v' where the major version should start, at index 0"},
        {"1.2", "expected '.' after the minor version at index 3"},
        {"1.2.", "the patch version is missing at index 4"},
        {"1..3", "unexpected '.' where the minor version should start, at index 2"},
        {"01.2.3", "the major version at index 0 has a leading zero"},
        {"1.2.3.4", "unexpected '.' after the patch version at index 5"},
        {"1.2.3 ", "unexpected ' ' after the patch version at index 5"},
        {"18446744073709551616.0.0", "the major version at index 0 is too large"},
        {"1.2.3-", "empty pre-release identifier at index 6"},
        {"1.2.3-a..b", "empty pre-release identifier at index 8"},
        {"1.2.3-01", "the numeric pre-release identifier at index 6 has a leading zero"},
        {"1.2.3-a_b", "unexpected '_' in the pre-release at index 7"},
        {"1.2.3+", "empty build metadata identifier at index 6"},
        {"1.2.3+a+b", "unexpected '+' in the build metadata at index 7"},
        {"1.2.3+\xC3\xA9", "unexpected byte 0xC3 in the build metadata at index 6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = Version::parse(c.text);
        ASSERT_FALSE(parsed.has_value());
        EXPECT_EQ(parsed.error(), c.error);
    }
    // Leading zeros are allowed in build metadata.
    EXPECT_TRUE(Version::parse("1.2.3+001").has_value());
}

// Adjacent entries differ by one rule each where it matters: numeric identifiers compare by value
// (beta.2 below beta.11) and rank below words, and a pre-release ranks below its release. In build
// metadata equal numbers are split by their leading zeros, so +1 is below +01, which is still
// below +2.
TEST(Semver, OrdersByPrecedenceThenBuildMetadata) {
    // Each version is below the next one.
    const std::string_view ascending[] = {
        "1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
        "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.0+1",     "1.0.0+01",
        "1.0.0+2",          "1.0.0+10",      "1.0.0+10.a",       "1.0.0+a",     "1.0.0+b",
        "1.0.1",            "1.1.0",         "2.0.0",            "10.0.0",      "2026.1.0",
        "2026.1.1-rc.1",    "2026.1.1",      "2026.1.1+b",       "2026.1.2-nightly.3",
        "2026.1.2",
    };
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        SCOPED_TRACE(fmt::format("{} < {}", ascending[i], ascending[i + 1]));
        EXPECT_LT(v(ascending[i]), v(ascending[i + 1]));
        EXPECT_GT(v(ascending[i + 1]), v(ascending[i]));
    }
    EXPECT_EQ(v("2026.1.1") <=> v("2026.1.1"), std::strong_ordering::equal);
}

TEST(Semver, PrecedenceIgnoresBuildMetadataWhileEqualityDoesNot) {
    EXPECT_EQ(compare_precedence(v("1.0.0+a"), v("1.0.0+b")), std::strong_ordering::equal);
    EXPECT_EQ(compare_precedence(v("1.0.0-rc.1+x"), v("1.0.0")), std::strong_ordering::less);
    EXPECT_NE(v("1.0.0+a"), v("1.0.0+b"));
    EXPECT_NE(v("1.0.0+1"), v("1.0.0+01"));
    EXPECT_EQ(v("1.0.0-rc.1+b"), v("1.0.0-rc.1+b"));
    // Numeric identifiers longer than any machine number still compare by value.
    EXPECT_LT(v("1.0.0-99999999999999999999999"), v("1.0.0-100000000000000000000000"));
}

}  // namespace ombrix::semver
