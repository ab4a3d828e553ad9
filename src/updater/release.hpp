#pragma once
// Release channels and their feeds: the channel vocabulary, the updater handle built for one
// channel, the feed's release record, the rule that decides whether a release is offered and which
// package goes with it, and the record of an offered release.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/semver/semver.hpp"
#include "src/updater/minisign.hpp"
#include "src/updater/rfc3339.hpp"
#include "src/updater/settings.hpp"

namespace ombrix::updater {

enum class ReleaseChannel { Stable, Nightly, Dev };

constexpr auto json_variants(ReleaseChannel) {
    using namespace std::string_view_literals;
    return std::array{std::pair{"stable"sv, ReleaseChannel::Stable}, std::pair{"nightly"sv, ReleaseChannel::Nightly},
                      std::pair{"dev"sv, ReleaseChannel::Dev}};
}

// "stable", "nightly" or "dev" (case-sensitive); any other text fails with "unknown variant `{}`,
// expected one of `stable`, `nightly`, `dev`".
Result<ReleaseChannel> deserialize_release_channel(std::string_view text);
std::string_view channel_name(ReleaseChannel channel);

// The channel's feed: the update host and "/studio/<channel>/latest.json".
std::string feed_url(const UpdaterSettings& settings, ReleaseChannel channel);

// Offered only when newer than the running version, or whenever different from it.
enum class VersionRule { NewerOnly, AnyOther };

// The updater handle for one channel, built per command call.
struct ChannelUpdater {
    ReleaseChannel channel = ReleaseChannel::Stable;
    std::string endpoint;  // the channel's feed_url, the only endpoint
    semver::Version running;
    VersionRule rule = VersionRule::NewerOnly;
    std::string pubkey;
    // The platform keys tried in order, this build's kind first.
    std::vector<std::string> targets;
    std::shared_ptr<const UpdaterSettings> settings;
};

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";

Result<ChannelUpdater> build_channel_updater(std::shared_ptr<const UpdaterSettings> settings, ReleaseChannel channel);

// A release that the handle's rule offers; made once and never changed.
struct PendingUpdate {
    std::string version;  // canonical, without a leading "v"
    std::string current_version;
    std::optional<std::string> notes;
    std::optional<DateTime> date;
    std::string download_url;
    std::string signature;
    // The release record exactly as received.
    nlohmann::json release;
    std::string pubkey;
    std::shared_ptr<const UpdaterSettings> settings;
};

// Whether the rule offers `release` to a program running `running`.
bool offered(VersionRule rule, const semver::Version& release, const semver::Version& running);

// Reads the record, applies the version rule and chooses the package; none when it is not offered.
Result<std::optional<PendingUpdate>> evaluate_release(const ChannelUpdater& updater, const nlohmann::json& record);

// What a build without an update key (OMBRIX_UPDATE_PUBKEY left empty) answers for every download and
// install.
inline constexpr std::string_view kNoUpdateKey =
    "This build has no update key, so it can't verify updates and refuses to download or install them.";

// The packaged key that the pending update's package must be signed with.
Result<minisign::PublicKey> update_key(const PendingUpdate& update);

// Checks the package against the pending update: its minisign signature with the packaged key, then
// the version that the signature's trusted comment names, if it names one.
Status verify_update_package(std::string_view bytes, const PendingUpdate& update);

}  // namespace ombrix::updater
