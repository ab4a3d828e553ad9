/*
 * Turns a channel and the packaged settings into an updater handle, judges a feed record against
 * it, and checks a downloaded package against the outcome. build_channel_updater fixes the
 * endpoint, the version rule and the platform keys; evaluate_release applies them to a record and
 * copies what the later steps need, key and settings included, into a PendingUpdate.
 * verify_update_package then works from that PendingUpdate alone, without the handle. A bad record
 * is a failed Result, while a sound one that the rule doesn't offer is an empty optional.
 */
#include "src/updater/release.hpp"

#include <map>

#include <fmt/format.h>

#include "base/json/record.hpp"
#include "base/url/url.hpp"
#include "src/updater/minisign.hpp"

namespace ombrix::updater {

namespace {

struct FeedPlatform {
    std::string url;
    std::string signature;
    static constexpr std::string_view json_name = "FeedPlatform";
    static constexpr auto json_fields() {
        return std::tuple{json::field("url", &FeedPlatform::url), json::field("signature", &FeedPlatform::signature)};
    }
};

// The feed's record as read; keys it does not define are skipped (and stay in the raw record).
struct FeedRelease {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // Its presence decides the form of the record: with it, evaluate_release ignores the top-level
    // url and signature below, even if no platform key matches.
    std::optional<std::map<std::string, FeedPlatform>> platforms;
    std::optional<std::string> url;
    std::optional<std::string> signature;
    static constexpr std::string_view json_name = "FeedRelease";
    static constexpr auto json_fields() {
        return std::tuple{json::field("version", &FeedRelease::version).or_key("name"),
                          json::field("notes", &FeedRelease::notes), json::field("pub_date", &FeedRelease::pub_date),
                          json::field("platforms", &FeedRelease::platforms), json::field("url", &FeedRelease::url),
                          json::field("signature", &FeedRelease::signature)};
    }
};

// The word that ends the first platform key. None gives an empty view, which makes
// build_channel_updater list the plain key only.
std::string_view kind_word(BuildKind kind) {
    switch (kind) {
        case BuildKind::Nsis: return "nsis";
        case BuildKind::Msi: return "msi";
        case BuildKind::Program: return "run";
        case BuildKind::None: break;
    }
    return {};
}

// The first field of the trusted comment that begins with "version:", without that prefix.
std::optional<std::string_view> signed_version(std::string_view comment) {
    constexpr std::string_view prefix = "version:";
    while (true) {
        auto tab = comment.find('\t');
        // With no further tab, `tab` is npos and substr takes the rest, so the last field is
        // tested too. For the fields "file:a" and "version:1.2.0" the first pass drops "file:a"
        // and the second returns "1.2.0".
        auto field = comment.substr(0, tab);
        if (field.starts_with(prefix)) return field.substr(prefix.size());
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// The result is a view into the caller's text, which must outlive it. "v1.2.0" and "1.2.0" both
// give "1.2.0".
std::string_view without_leading_v(std::string_view text) {
    while (text.starts_with('v')) text.remove_prefix(1);
    return text;
}

}  // namespace

InstallMode install_mode(const UpdaterSettings& settings) {
    const auto& packaged = settings.packaged;
    // On a const JSON object, operator[] with an absent key is undefined behaviour, so contains()
    // has to be asked first.
    if (!packaged.is_object() || !packaged.contains("windows") || !packaged["windows"].is_object()) return InstallMode::Passive;
    auto mode = packaged["windows"].value("installMode", std::string("passive"));
    if (mode == "basicUi") return InstallMode::BasicUi;
    if (mode == "quiet") return InstallMode::Quiet;
    return InstallMode::Passive;
}

std::vector<std::string> installer_args(const UpdaterSettings& settings) {
    const auto& packaged = settings.packaged;
    std::vector<std::string> args;
    if (!packaged.is_object() || !packaged.contains("windows") || !packaged["windows"].is_object()) return args;
    const auto& windows = packaged["windows"];
    if (auto it = windows.find("installerArgs"); it != windows.end() && it->is_array())
        for (const auto& arg : *it)
            if (arg.is_string()) args.push_back(arg.get<std::string>());
    return args;
}

Result<ReleaseChannel> deserialize_release_channel(std::string_view text) {
    return json::from_value<ReleaseChannel>(nlohmann::json(text));
}

// The names in json_variants are string literals, so the returned view stays valid after the
// temporary array is gone. A value outside the table gives an empty view.
std::string_view channel_name(ReleaseChannel channel) {
    for (const auto& [name, value] : json_variants(channel))
        if (value == channel) return name;
    return {};
}

std::string feed_url(const UpdaterSettings& settings, ReleaseChannel channel) {
    return fmt::format("{}/studio/{}/latest.json", settings.update_host, channel_name(channel));
}

Result<ChannelUpdater> build_channel_updater(std::shared_ptr<const UpdaterSettings> settings, ReleaseChannel channel) {
    const auto& packaged = settings->packaged;
    std::optional<std::string> packaged_endpoint;
    if (packaged.is_object()) {
        auto endpoints = packaged.find("endpoints");
        if (endpoints != packaged.end() && endpoints->is_array() && !endpoints->empty() && (*endpoints)[0].is_string())
            packaged_endpoint = (*endpoints)[0].get<std::string>();
    }

    ChannelUpdater updater;
    updater.channel = channel;
    // A missing or non-string key leaves pubkey empty. The handle is still built and can check for
    // updates; update_key refuses later, before a download starts.
    if (packaged.is_object() && packaged.contains("pubkey") && packaged["pubkey"].is_string())
        updater.pubkey = packaged["pubkey"].get<std::string>();
    updater.running = TRY(semver::Version::parse(settings->running_version));

    updater.endpoint = feed_url(*settings, channel);
    auto url = TRY(Url::parse(updater.endpoint));
    if (url.scheme() != "https") return fail(std::string(kInsecureEndpoint));

    bool downgrades = packaged.is_object() && packaged.value("allowDowngrades", false) == true;
    // The endpoints are compared as text. With the stable feed packaged and 1.5.0 running, asking
    // for nightly can offer 1.4.0, since that feed differs from the packaged one; asking for
    // stable can't, unless allowDowngrades is set. Without a packaged endpoint, allowDowngrades
    // alone decides.
    updater.rule = downgrades || (packaged_endpoint && *packaged_endpoint != updater.endpoint) ? VersionRule::AnyOther
                                                                                               : VersionRule::NewerOnly;
    std::string target = fmt::format("{}-{}", settings->os, settings->arch);
    // The more specific key goes first because evaluate_release takes the first match. For linux,
    // x86_64 and Program the list is "linux-x86_64-run", then "linux-x86_64".
    if (auto word = kind_word(settings->kind); !word.empty()) updater.targets.push_back(fmt::format("{}-{}", target, word));
    updater.targets.push_back(std::move(target));
    // Moved last, since the lines above still read through the pointer.
    updater.settings = std::move(settings);
    return updater;
}

bool offered(VersionRule rule, const semver::Version& release, const semver::Version& running) {
    if (rule == VersionRule::AnyOther) return release != running;
    return release > running;
}

Result<std::optional<PendingUpdate>> evaluate_release(const ChannelUpdater& updater, const nlohmann::json& record) {
    // The reader takes a record from an array of its values too; a feed's record is an object only.
    if (record.is_array()) return fail(json::invalid_type(json::describe(record), fmt::format("struct {}", FeedRelease::json_name)));
    auto feed = TRY(json::from_value<FeedRelease>(record));
    auto version = TRY(semver::Version::parse(without_leading_v(feed.version)));
    std::optional<DateTime> date;
    if (feed.pub_date) {
        auto parsed = parse_rfc3339(*feed.pub_date);
        if (!parsed) return fail(fmt::format("invalid value for `pub_date`: {}", parsed.error()));
        date = *parsed;
    }
    // Checks the URL of each platform, not just this build's, so one bad entry fails the whole
    // record. This runs before the version rule, so a malformed record is an error even when its
    // version would not be offered.
    if (feed.platforms) {
        for (const auto& [key, platform] : *feed.platforms)
            if (auto url = Url::parse(platform.url); !url) return fail(std::move(url.error()));
    } else {
        if (!feed.url) return fail("the `url` field was not set on the updater response");
        if (!feed.signature) return fail("the `signature` field was not set on the updater response");
        if (auto url = Url::parse(*feed.url); !url) return fail(std::move(url.error()));
    }

    if (!offered(updater.rule, version, updater.running)) return std::optional<PendingUpdate>();

    PendingUpdate update;
    if (feed.platforms) {
        const FeedPlatform* chosen = nullptr;
        for (const auto& target : updater.targets) {
            auto it = feed.platforms->find(target);
            if (it != feed.platforms->end()) {
                chosen = &it->second;
                break;
            }
        }
        if (!chosen) {
            std::vector<std::string> quoted;
            for (const auto& target : updater.targets) quoted.push_back(fmt::format("\"{}\"", target));
            return fail(fmt::format("None of the fallback platforms `[{}]` were found in the response `platforms` object",
                                    fmt::join(quoted, ", ")));
        }
        update.download_url = chosen->url;
        update.signature = chosen->signature;
    } else {
        update.download_url = *feed.url;
        update.signature = *feed.signature;
    }
    // Written from the parsed version, so a feed's "v1.3.0" is stored as "1.3.0", the form that
    // verify_update_package compares with.
    update.version = version.to_string();
    update.current_version = updater.running.to_string();
    update.notes = std::move(feed.notes);
    update.date = date;
    update.release = record;
    update.pubkey = updater.pubkey;
    update.settings = updater.settings;
    return std::optional<PendingUpdate>(std::move(update));
}

Result<minisign::PublicKey> update_key(const PendingUpdate& update) {
    if (update.pubkey.empty()) return fail(std::string(kNoUpdateKey));
    return minisign::decode_public_key(update.pubkey);
}

Status verify_update_package(std::string_view bytes, const PendingUpdate& update) {
    auto key = TRY(update_key(update));
    auto signature = TRY(minisign::decode_signature(update.signature));
    // Must succeed before the trusted comment is read: until then nothing vouches for the version
    // it names.
    TRY_STATUS(minisign::verify(key, signature, bytes));

    auto signed_text = signed_version(signature.trusted_comment);
    if (!signed_text) return {};
    std::string_view remainder = *signed_text;
    auto a = semver::Version::parse(without_leading_v(remainder));
    auto b = semver::Version::parse(without_leading_v(update.version));
    // Compared as versions when both parse, so a signed "v1.3.0" matches an announced "1.3.0".
    // Otherwise the two texts must be identical, with no "v" stripped.
    bool same = a && b ? *a == *b : remainder == update.version;
    if (!same)
        return fail(fmt::format("The update was signed for version {} but the update endpoint announced version {}. "
                                "The endpoint response may have been tampered with to force installing a different "
                                "release.",
                                remainder, update.version));
    return {};
}

}  // namespace ombrix::updater
