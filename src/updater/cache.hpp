#pragma once
// The update cache: a verified package and the record of the release it belongs to, kept in the
// `update` folder of the application's cache folder between runs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "src/updater/release.hpp"

namespace ombrix::updater {

inline constexpr std::string_view kPackageFile = "package";
inline constexpr std::string_view kReleaseFile = "release.json";

// The application's cache folder joined with "update"; "unknown path" when the cache folder is not
// known. Creates nothing.
Result<std::filesystem::path> update_cache_dir(const UpdaterSettings& settings);

// The record of `release.json`: the feed the package was downloaded for, and the release record.
struct DownloadedRelease {
    std::string endpoint;
    nlohmann::json raw_json;
};

// Compact JSON: {"endpoint":…,"rawJson":…}, no line break at the end.
std::string serialize_downloaded_release(std::string_view endpoint, const nlohmann::json& release);
// Reads an object with both keys once each (others ignored) or an array of the two values.
Result<DownloadedRelease> read_downloaded_release(std::string_view text);

// Writes the file whole: the bytes go to a new file beside it that then replaces it. Fails with the
// system's text.
Status write_cache_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole file of at most `limit` bytes; fails with the system's text.
Result<std::string> read_cache_file(const std::filesystem::path& path, std::uint64_t limit);

// The cached release of the handle's channel when it is still offered and its package verifies.
// Never fails: a cache that does not serve is removed (once `release.json` could be read) and
// nothing is given.
std::optional<PendingUpdate> find_cached_update(const ChannelUpdater& updater);

// Removes the whole folder (only the link, when it is one), ignoring failures.
void remove_update_cache(const std::filesystem::path& folder);

// Before the folder is read: whether it is there, private to this user (a folder, not a link, owned by
// the user, mode 0700). One that is there but not private is removed, and the reason answered, so
// that nothing in it is trusted.
Result<bool> check_update_cache(const std::filesystem::path& folder);

// Before the folder is written: creates it 0700 (with its parents) when missing; one that is not
// private is removed and made anew. Fails only when that does not give a private folder.
Status prepare_update_cache(const std::filesystem::path& folder);

}  // namespace ombrix::updater
