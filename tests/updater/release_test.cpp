// Release channels and the feed's record: which channel rule applies, which records are offered to a
// program running 2026.1.1, which package goes with them, and the texts of every refusal.

#include "src/updater/release.hpp"

#include <gtest/gtest.h>

#include "tests/updater/support.hpp"

namespace ombrix::updater {
namespace {

using nlohmann::json;
using updater_test::test_settings;

// Hand-built JSON records go through evaluate_release with a ChannelUpdater that
// build_channel_updater makes from test settings, and the offer or the error text is checked. The
// result has two layers: the outer one holds an error text when the record is refused, the inner
// one is empty when the record is valid but not offered. The helpers supply a usable record and
// settings, so a case spells out just what it changes. The publication time test calls
// parse_rfc3339 directly, then sends one date through a whole record.
constexpr std::string_view kHost = "https://updates.example.test";

// Each key of `packaged_extra` replaces the packaged value of that name as a whole and leaves the
// others alone: an empty `endpoints` array removes the endpoint but keeps `pubkey`. The root
// folder need not exist, because test_settings only captures it in callbacks that build paths when
// called.
std::shared_ptr<const UpdaterSettings> settings_with(json packaged_extra = json::object(), std::string host = std::string(kHost)) {
    auto settings = test_settings("/nonexistent", host, "key");
    for (auto& [key, value] : packaged_extra.items()) settings.packaged[key] = value;
    return std::make_shared<const UpdaterSettings>(std::move(settings));
}

ChannelUpdater handle(ReleaseChannel channel, json packaged_extra = json::object()) {
    auto built = build_channel_updater(settings_with(std::move(packaged_extra)), channel);
    // A function that returns a value can't use ASSERT_TRUE, so a failure is recorded here and a
    // default ChannelUpdater goes back to the caller. The error is read only when the check fails,
    // since googletest evaluates the streamed text only then.
    EXPECT_TRUE(built) << built.error();
    return built.value_or(ChannelUpdater{});
}

json platform(std::string url) { return {{"url", std::move(url)}, {"signature", "c2ln"}}; }

// The default entry uses the second of the two target keys, so it is found by falling back from
// `linux-x86_64-run`. Passing an empty object is not the same as leaving `platforms` out: the
// look-up then runs and finds nothing.
json record(std::string version, json platforms = {{"linux-x86_64", platform("https://dl.example.test/pkg")}}) {
    return {{"version", std::move(version)}, {"platforms", std::move(platforms)}};
}

TEST(ReleaseChannels, ReadOnlyTheThreeLowerCaseNames) {
    EXPECT_EQ(deserialize_release_channel("stable"), ReleaseChannel::Stable);
    EXPECT_EQ(deserialize_release_channel("nightly"), ReleaseChannel::Nightly);
    EXPECT_EQ(deserialize_release_channel("dev"), ReleaseChannel::Dev);
    // Matching is case-sensitive, and the empty name is refused like any other unknown one,
    // leaving an empty pair of backticks in the text.
    for (auto name : {"Stable", "beta", ""}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(deserialize_release_channel(name).error(),
                  fmt::format("unknown variant `{}`, expected one of `stable`, `nightly`, `dev`", name));
    }
    auto settings = settings_with();
    EXPECT_EQ(feed_url(*settings, ReleaseChannel::Nightly), "https://updates.example.test/studio/nightly/latest.json");
}

TEST(ReleaseChannels, StableOffersOnlyNewerReleasesAndTheOtherChannelsAnyOtherVersion) {
    EXPECT_EQ(handle(ReleaseChannel::Stable).rule, VersionRule::NewerOnly);
    EXPECT_EQ(handle(ReleaseChannel::Nightly).rule, VersionRule::AnyOther);
    EXPECT_EQ(handle(ReleaseChannel::Dev).rule, VersionRule::AnyOther);
    // The packaged `allowDowngrades` flag loosens even the stable channel, which otherwise takes
    // newer versions only.
    EXPECT_EQ(handle(ReleaseChannel::Stable, {{"allowDowngrades", true}}).rule, VersionRule::AnyOther);
    // Without a packaged endpoint no channel differs from it.
    EXPECT_EQ(handle(ReleaseChannel::Dev, {{"endpoints", json::array()}}).rule, VersionRule::NewerOnly);
    // The order is part of the contract: the first key found in the record decides the package.
    EXPECT_EQ(handle(ReleaseChannel::Stable).targets, (std::vector<std::string>{"linux-x86_64-run", "linux-x86_64"}));
    EXPECT_EQ(handle(ReleaseChannel::Stable).endpoint, "https://updates.example.test/studio/stable/latest.json");
}

TEST(ReleaseChannels, AFeedOutsideHttpsIsRefused) {
    // The `{}` becomes a null JSON value, whose items() is empty, so the packaged settings stay as
    // they are. A loopback address gets no exemption from the `https` rule.
    auto built = build_channel_updater(settings_with({}, "http://127.0.0.1:9"), ReleaseChannel::Stable);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "The configured updater endpoint must use a secure protocol like `https`.");
}

TEST(FeedRecords, TheVersionRulesOfEachChannel) {
    struct Case {
        ReleaseChannel channel;
        std::string version;
        std::optional<std::string> offered;
    };
    // The running version is 2026.1.1. Build metadata counts in the comparison, so 2026.1.1+b is
    // newer than it, while 2026.1.1-rc.1 ranks below it and is offered only where any other
    // version will do. Nightly therefore also offers the older 2026.1.0, but not the identical
    // version. Leading `v` letters are dropped from the offered text, even two of them.
    const Case cases[] = {
        {ReleaseChannel::Stable, "2026.1.1", std::nullopt},
        {ReleaseChannel::Stable, "2026.1.0", std::nullopt},
        {ReleaseChannel::Stable, "2026.1.2", "2026.1.2"},
        {ReleaseChannel::Stable, "2026.1.1+b", "2026.1.1+b"},
        {ReleaseChannel::Stable, "2026.1.1-rc.1", std::nullopt},
        {ReleaseChannel::Stable, "2026.2.0-rc.1", "2026.2.0-rc.1"},
        {ReleaseChannel::Stable, "v2026.2.0", "2026.2.0"},
        {ReleaseChannel::Stable, "vv2026.2.0", "2026.2.0"},
        {ReleaseChannel::Nightly, "2026.1.0", "2026.1.0"},
        {ReleaseChannel::Nightly, "2026.1.2-nightly.3", "2026.1.2-nightly.3"},
        {ReleaseChannel::Nightly, "2026.1.1", std::nullopt},
        {ReleaseChannel::Dev, "2026.1.1+b", "2026.1.1+b"},
        {ReleaseChannel::Dev, "2026.1.1-rc.1", "2026.1.1-rc.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", channel_name(c.channel), c.version));
        auto update = evaluate_release(handle(c.channel), record(c.version));
        ASSERT_TRUE(update) << update.error();
        // No offer becomes nullopt, so a missing offer and an unwanted one both show up as a plain
        // mismatch.
        EXPECT_EQ(*update ? std::optional((*update)->version) : std::nullopt, c.offered);
    }
}

TEST(FeedRecords, ThePackageComesFromTheFirstPlatformKeyPresentOrTheTopLevel) {
    // On failure the lambda returns an empty URL instead of dereferencing an empty result, so the
    // caller's comparison fails as well. The message tells a record that was refused from one that
    // was not offered.
    auto chosen = [](json feed) {
        auto update = evaluate_release(handle(ReleaseChannel::Stable), feed);
        EXPECT_TRUE(update && *update) << (update ? "not offered" : update.error());
        return update && *update ? (*update)->download_url : std::string();
    };
    EXPECT_EQ(chosen(record("2026.2.0", {{"linux-x86_64", platform("https://a.test/plain")}})), "https://a.test/plain");
    EXPECT_EQ(chosen(record("2026.2.0", {{"linux-x86_64", platform("https://a.test/plain")},
                                         {"linux-x86_64-run", platform("https://a.test/run")}})),
              "https://a.test/run");
    // A null `platforms` reads as absent, which sends the choice to the top-level `url` and
    // `signature`.
    EXPECT_EQ(chosen({{"version", "2026.2.0"}, {"url", "https://a.test/top"}, {"signature", "c2ln"}, {"platforms", nullptr}}),
              "https://a.test/top");

    // Here `name` takes the place of `version`, and `extra` is a key with no field of its own that
    // must survive in `release`. The time's fraction .5 becomes 500'000'000 nanoseconds and its
    // offset +01:00 becomes 60 minutes.
    json feed = {{"name", "2026.2.0"}, {"notes", "Faster logs"}, {"pub_date", "2026-02-01T12:30:00.5+01:00"},
                 {"extra", {{"kept", true}}}, {"platforms", {{"linux-x86_64", platform("https://a.test/p")}}}};
    auto update = evaluate_release(handle(ReleaseChannel::Stable), feed);
    ASSERT_TRUE(update && *update);
    EXPECT_EQ((*update)->version, "2026.2.0");
    EXPECT_EQ((*update)->current_version, "2026.1.1");
    EXPECT_EQ((*update)->notes, "Faster logs");
    EXPECT_EQ((*update)->signature, "c2ln");
    EXPECT_EQ((*update)->release, feed);
    ASSERT_TRUE((*update)->date);
    EXPECT_EQ((*update)->date->offset_minutes, 60);
    EXPECT_EQ((*update)->date->nanosecond, 500'000'000u);
}

TEST(FeedRecords, RefusalsCarryTheReaderAndParserTexts) {
    struct Case {
        std::string name;
        json feed;
        std::string error;
    };
    // Several rows also fix the order of the checks. The bad date comes with an empty `platforms`
    // object, yet the date is what gets reported. A record lacking both `url` and `signature`
    // names `url` first. An incomplete Windows entry refuses the record although the Linux entry
    // is complete, so entries are read before one is chosen. In "2026.2" index 6 is the end of the
    // text, where the second dot was expected.
    const Case cases[] = {
        {"both version and name", {{"version", "2026.2.0"}, {"name", "2026.2.0"}}, "duplicate field `version`"},
        {"no version", {{"platforms", json::object()}}, "missing field `version`"},
        {"not an object", "2026.2.0", "invalid type: string \"2026.2.0\", expected struct FeedRelease"},
        {"the record's values as an array", json::array({"2026.2.0", nullptr, nullptr, nullptr, "https://a.test/p", "c2ln"}),
         "invalid type: sequence, expected struct FeedRelease"},
        {"version of another type", {{"version", 5}}, "invalid type: integer `5`, expected a string"},
        {"not a version", record("2026.2"), "expected '.' after the minor version at index 6"},
        {"bad date", {{"version", "2026.2.0"}, {"pub_date", "2026-02-30T00:00:00Z"}, {"platforms", json::object()}},
         "invalid value for `pub_date`: the day 30 is out of range"},
        {"no url", {{"version", "2026.2.0"}}, "the `url` field was not set on the updater response"},
        {"no signature", {{"version", "2026.2.0"}, {"url", "https://a.test/p"}},
         "the `signature` field was not set on the updater response"},
        {"relative url", record("2026.2.0", {{"linux-x86_64", platform("pkg.bin")}}), "relative URL without a base"},
        {"malformed entry of another platform",
         record("2026.2.0", {{"linux-x86_64", platform("https://a.test/p")}, {"windows-x86_64", {{"url", "https://a.test/w"}}}}),
         "missing field `signature`"},
        {"no key of this platform", record("2026.2.0", json::object()),
         "None of the fallback platforms `[\"linux-x86_64-run\", \"linux-x86_64\"]` were found in the response "
         "`platforms` object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto update = evaluate_release(handle(ReleaseChannel::Stable), c.feed);
        ASSERT_FALSE(update);
        EXPECT_EQ(update.error(), c.error);
    }
    // A release that is not offered needs no entry for this platform.
    auto quiet = evaluate_release(handle(ReleaseChannel::Stable), record("2026.1.0", json::object()));
    // 2026.1.0 is older than the running version, so the result is a success holding nothing,
    // although the same empty `platforms` object is refused above for a newer version.
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(*quiet);
}

TEST(FeedRecords, PublicationTimesReadAsRfc3339) {
    struct Case {
        std::string text;
        std::uint32_t nanosecond;
        int offset_minutes;
    };
    // Lower-case `t` and `z`, a space as separator and second 60 are all accepted. The offset's
    // sign covers its minutes too: -01:30 is -(60 + 30) = -90. Extra digits are cut, not rounded,
    // so twelve nines stay at 999'999'999 and never carry into the next second.
    const Case read[] = {
        {"2026-02-01T12:30:00Z", 0, 0},
        {"2026-02-01t12:30:00.5z", 500'000'000, 0},
        {"2026-02-01 12:30:00.123456789-01:30", 123'456'789, -90},
        // Digits finer than a nanosecond are valid and dropped.
        {"2026-02-01T12:30:00.1234567891234+01:00", 123'456'789, 60},
        {"2024-02-29T23:59:60.999999999999Z", 999'999'999, 0},
    };
    for (const auto& c : read) {
        SCOPED_TRACE(c.text);
        auto date = parse_rfc3339(c.text);
        ASSERT_TRUE(date) << date.error();
        EXPECT_EQ(date->nanosecond, c.nanosecond);
        EXPECT_EQ(date->offset_minutes, c.offset_minutes);
    }
    // Indexes count from zero. The text up to the seconds fills 0 to 18, so a missing offset is
    // reported at 19, a missing digit after the dot at 20, and the `x` after `.5Z` at 22. 2025 is
    // no leap year, unlike 2024 above.
    const std::pair<std::string, std::string> refused[] = {
        {"2026-02-01T12:30:00.Z", "the fraction of a second has no digits at index 20"},
        {"2025-02-29T00:00:00Z", "the day 29 is out of range"},
        {"2026-02-01T12:30:00", "expected 'Z' or an offset at index 19"},
        {"2026-02-01T12:30:00.5Zx", "unexpected text after the offset at index 22"},
    };
    for (const auto& [text, error] : refused) {
        SCOPED_TRACE(text);
        auto date = parse_rfc3339(text);
        ASSERT_FALSE(date);
        EXPECT_EQ(date.error(), error);
    }
    // Through the feed's record, a long fraction is a valid date.
    auto update = evaluate_release(handle(ReleaseChannel::Stable),
                                   {{"version", "2026.2.0"}, {"pub_date", "2026-02-01T12:30:00.0000000001Z"},
                                    {"platforms", {{"linux-x86_64", platform("https://a.test/p")}}}});
    ASSERT_TRUE(update && *update) << (update ? "not offered" : update.error());
    // The only nonzero digit is the tenth, beyond the nine that are kept.
    EXPECT_EQ((*update)->date->nanosecond, 0u);
}

}  // namespace
}  // namespace ombrix::updater
