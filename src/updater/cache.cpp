/*
 * Keeps a downloaded update on disk between runs and decides whether it can still be used. Two
 * files share one private folder: a JSON record of the release with the endpoint it came from, and
 * the package itself. A lookup resolves the folder, checks it, reads the record, evaluates the
 * release again and verifies the package against it. Nothing stored is taken on its word, and a
 * stored update that fails this judgement is deleted with its folder.
 */
#include "src/updater/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/folders/files.hpp"
#include "base/folders/folders.hpp"
#include "base/json/record.hpp"
#include "base/os_error.hpp"
#include "base/process/unique_fd.hpp"

namespace ombrix::updater {

namespace {

struct ReleaseRecord {
    std::string endpoint;
    json::Value rawJson;
    static constexpr std::string_view json_name = "DownloadedRelease";
    static constexpr auto json_fields() {
        return std::tuple{json::field("endpoint", &ReleaseRecord::endpoint), json::field("rawJson", &ReleaseRecord::rawJson)};
    }
};

}  // namespace

Result<std::filesystem::path> update_cache_dir(const UpdaterSettings& settings) {
    if (!settings.cache_folder) return fail(std::string(folders::kUnknownPath));
    auto folder = settings.cache_folder();
    if (!folder) return fail(std::string(folders::kUnknownPath));
    return *folder / "update";
}

std::string serialize_downloaded_release(std::string_view endpoint, const nlohmann::json& release) {
    return json::write(ReleaseRecord{std::string(endpoint), release});
}

Result<DownloadedRelease> read_downloaded_release(std::string_view text) {
    auto record = TRY(json::read<ReleaseRecord>(text));
    return DownloadedRelease{std::move(record.endpoint), std::move(record.rawJson)};
}

Status write_cache_file(const std::filesystem::path& path, std::string_view bytes) {
    // The file is replaced whole, so that a failed write never leaves a part of a package behind.
    return folders::replace_atomically(path, bytes);
}

Result<std::string> read_cache_file(const std::filesystem::path& path, std::uint64_t limit) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link; links higher
    // up are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(last_os_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_text());
    if (!S_ISREG(info.st_mode)) return fail(os_text(EINVAL));
    if (static_cast<std::uint64_t>(info.st_size) > limit) return fail(os_text(EFBIG));
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char chunk[1 << 16];
    for (;;) {
        auto got = ::read(fd.get(), chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_text());
        }
        if (got == 0) break;
        // The size from fstat can be outdated if the file grows while it is read, so the limit is
        // applied again per chunk. With a limit of 100000, a first chunk of 65536 passes, and a
        // second of 40000 would make 105536 and gives EFBIG.
        if (bytes.size() + static_cast<std::size_t>(got) > limit) return fail(os_text(EFBIG));
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
    return bytes;
}

void remove_update_cache(const std::filesystem::path& folder) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

// Has three outcomes: false when nothing is there, true when the folder passes the check, and an
// error otherwise. A folder that fails the check is removed before the error is returned.
Result<bool> check_update_cache(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat looks at the entry itself, so a dangling link counts as present and goes on to the
    // folder check.
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno == ENOENT) return false;
        return fail(last_os_text());
    }
    if (auto checked = folders::check_private_folder(folder); !checked) {
        remove_update_cache(folder);
        return fail(std::move(checked.error()));
    }
    return true;
}

Status prepare_update_cache(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (error) return fail(os_text(error.value()));
    if (folders::ensure_private_folder(folder)) return {};
    // Whatever stood there (a link, someone else's folder, one others can write in) goes.
    remove_update_cache(folder);
    // The second attempt is final: its error goes to the caller.
    return folders::ensure_private_folder(folder);
}

std::optional<PendingUpdate> find_cached_update(const ChannelUpdater& updater) {
    auto folder = update_cache_dir(*updater.settings);
    if (!folder) return std::nullopt;
    if (auto usable = check_update_cache(*folder); !usable || !*usable) return std::nullopt;
    auto text = read_cache_file(*folder / kReleaseFile, updater.settings->feed_limit);
    if (!text) return std::nullopt;

    // From here on every failure, including a record from another endpoint, yields nullopt and so
    // empties the cache below. The earlier returns leave an unreadable record in place.
    auto judged = [&]() -> std::optional<PendingUpdate> {
        auto record = read_downloaded_release(*text);
        if (!record || record->endpoint != updater.endpoint) return std::nullopt;
        auto update = evaluate_release(updater, record->raw_json);
        if (!update || !*update) return std::nullopt;
        auto package = read_cache_file(*folder / kPackageFile, updater.settings->package_limit);
        if (!package || !verify_update_package(*package, **update)) return std::nullopt;
        return std::move(**update);
    }();
    if (!judged) remove_update_cache(*folder);
    return judged;
}

}  // namespace ombrix::updater
