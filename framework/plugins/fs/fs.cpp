/*
 * Runs the file commands: each path operation asks the scope for a resolved path, works on that,
 * and reports failures with the path as the caller gave it. Whole-file writes either append in
 * place or go through folders::replace_file. OpenFiles covers work in steps: open asks the scope
 * and stores the descriptor under an id, while write and close take only that id, so the scope is
 * not asked again. Its map is guarded by m_mutex; the free functions keep no state between calls.
 */
#include "framework/plugins/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/folders/files.hpp"
#include "base/os_error.hpp"

namespace ombrix::plugins::fs {

namespace stdfs = std::filesystem;

namespace {

std::string failed(std::string_view action, std::string_view path, int error) {
    return fmt::format("failed to {} {}: {}", action, path, os_text(error));
}

std::string unknown_resource(std::uint32_t rid) { return fmt::format("no open file with resource id {}", rid); }

// Whole milliseconds, with the rest cut off: 12 s and 345678901 ns give 12000 + 345 = 12345. The
// seconds are widened first so the product has 64 bits.
std::int64_t millis(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000 + time.tv_nsec / 1000000;
}

// Writes every byte at the file's position; answers how many that was.
Result<std::size_t> write_all(int fd, std::string_view data) {
    TRY_STATUS(folders::write_all(fd, data));
    return data.size();
}

// The final component is opened without following a link: the scope resolved every link already, so
// one that appears now was put there in between and is refused. Only a regular file is opened, and
// without waiting (folders::open_regular): a FIFO or a device is refused at once.
constexpr int kOpenFlags = O_NOFOLLOW;

}  // namespace

Status mkdir(const FsScope& scope, std::string_view path, Recursive recursive, std::optional<unsigned> mode) {
    auto resolved = TRY(scope.check(path));
    mode_t bits = mode.value_or(0777);
    if (recursive == Recursive::No) {
        if (::mkdir(resolved.c_str(), bits) != 0) return fail(failed("create directory", path, errno));
        return {};
    }
    // Every missing folder from the top down; the scope already holds for the deepest, and the ones
    // above it lie on the same resolved path.
    stdfs::path current = "/";
    // For /a/b/c this tries /a, /a/b and /a/b/c in turn. The root has no relative part, so for it
    // the loop does nothing and the call succeeds.
    for (const auto& part : resolved.relative_path()) {
        current /= part;
        if (::mkdir(current.c_str(), bits) == 0) continue;
        // errno is kept before stat can overwrite it. A name that exists passes only when it is a
        // directory; a file in the way ends the walk, and folders made before it stay.
        int error = errno;
        struct stat info {};
        if (error == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        return fail(failed("create directory", path, error));
    }
    return {};
}

Result<std::vector<DirEntry>> read_dir(const FsScope& scope, std::string_view path) {
    auto resolved = TRY(scope.check(path));
    std::error_code error;
    stdfs::directory_iterator it(resolved, error);
    if (error) return fail(failed("read directory", path, error.value()));
    std::vector<DirEntry> entries;
    // A failed increment turns the iterator into the end, so the loop stops with error set; the
    // check after the loop tells that from a complete listing.
    for (; it != stdfs::directory_iterator(); it.increment(error)) {
        if (error) return fail(failed("read directory", path, error.value()));
        auto status = it->symlink_status(error);
        if (error) return fail(failed("read directory", path, error.value()));
        entries.push_back({it->path().filename().string(), stdfs::is_directory(status), stdfs::is_regular_file(status),
                           stdfs::is_symlink(status)});
    }
    if (error) return fail(failed("read directory", path, error.value()));
    std::ranges::sort(entries, {}, &DirEntry::name);
    return entries;
}

Status remove(const FsScope& scope, std::string_view path, Recursive recursive) {
    auto resolved = TRY(scope.check(path));
    std::error_code error;
    if (recursive == Recursive::Yes) {
        // remove_all counts a missing path as nothing to do, so this succeeds where the plain
        // remove below fails with ENOENT.
        stdfs::remove_all(resolved, error);
        if (error) return fail(failed("remove", path, error.value()));
        return {};
    }
    if (::remove(resolved.c_str()) != 0) return fail(failed("remove", path, errno));
    return {};
}

Result<FileInfo> stat(const FsScope& scope, std::string_view path) {
    auto resolved = TRY(scope.check(path));
    struct stat st {};
    if (::stat(resolved.c_str(), &st) != 0) return fail(failed("get information on", path, errno));
    FileInfo info;
    info.is_file = S_ISREG(st.st_mode);
    info.is_directory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = millis(st.st_mtim);
    info.atime = millis(st.st_atim);
    info.ctime = millis(st.st_ctim);
    // Judged by the mode bits alone, not by who asks: 0444 is readonly, 0644 is not, since one
    // write bit for anyone is enough.
    info.readonly = (st.st_mode & 0222) == 0;
    info.mode = st.st_mode;
    info.uid = st.st_uid;
    info.gid = st.st_gid;
    info.nlink = st.st_nlink;
    info.ino = st.st_ino;
    info.dev = st.st_dev;
    return info;
}

nlohmann::json to_json(const FileInfo& info) {
    // isSymlink is constant because stat follows links, and birthtime is null because FileInfo
    // carries no creation time.
    return {{"isFile", info.is_file},   {"isDirectory", info.is_directory},
            {"isSymlink", false},       {"size", info.size},
            {"mtime", info.mtime},      {"atime", info.atime},
            {"birthtime", nullptr},     {"ctime", info.ctime},
            {"readonly", info.readonly}, {"mode", info.mode},
            {"uid", info.uid},          {"gid", info.gid},
            {"nlink", info.nlink},      {"ino", info.ino},
            {"dev", info.dev}};
}

nlohmann::json to_json(const std::vector<DirEntry>& entries) {
    auto out = nlohmann::json::array();
    for (const auto& entry : entries)
        out.push_back({{"name", entry.name},
                       {"isDirectory", entry.is_directory},
                       {"isFile", entry.is_file},
                       {"isSymlink", entry.is_symlink}});
    return out;
}

Status write_file(const FsScope& scope, std::string_view path, std::string_view data, const WriteOptions& options) {
    auto resolved = TRY(scope.check(path));
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
    if (options.append) {
        // Appending writes in place: O_APPEND puts each write at the current end, and a failure
        // part way may leave some of the bytes in the file.
        int flags = kOpenFlags | O_WRONLY | O_APPEND;
        if (options.create_new) flags |= O_CREAT | O_EXCL;
        else if (options.create) flags |= O_CREAT;
        auto file = folders::open_regular(AT_FDCWD, resolved.string(), flags, options.mode.value_or(0666));
        if (!file) return fail(fmt::format("failed to open {}: {}", path, file.error()));
        auto written = folders::write_all(file->fd.get(), bytes);
        if (!written) return fail(fmt::format("failed to write {}: {}", path, written.error()));
        // close can report a write error that write did not, so its result counts. release gives
        // up ownership first, so the descriptor is not closed twice; after EINTR Linux has already
        // freed it.
        if (::close(file->fd.release()) != 0 && errno != EINTR) return fail(failed("write", path, errno));
        return {};
    }
    // The whole content replaces the file's whole or not at all, so a full disk costs no file. What is
    // there is judged first, as the open of a file written in place would judge it.
    struct stat there {};
    if (::lstat(resolved.c_str(), &there) != 0) {
        // ENOENT with create or create_new is the one lstat failure that goes on; any other ends
        // the call.
        if (errno != ENOENT || !(options.create || options.create_new)) return fail(failed("open", path, errno));
    } else if (options.create_new) {
        return fail(failed("open", path, EEXIST));
    } else if (S_ISLNK(there.st_mode)) {
        return fail(failed("open", path, ELOOP));
    } else if (auto regular = folders::refuse_unless_regular(there.st_mode); !regular) {
        return fail(fmt::format("failed to open {}: {}", path, regular.error()));
    }
    // create_new is passed on here as well, since a file may appear between the lstat above and
    // this call.
    auto written = folders::replace_file(resolved.string(), bytes,
                                         {.existing = options.create_new ? folders::Existing::Fail : folders::Existing::Replace,
                                          .links = folders::Links::Replace,
                                          .mode = static_cast<mode_t>(options.mode.value_or(0666))});
    if (!written) return fail(fmt::format("failed to write {}: {}", path, written.error()));
    return {};
}

Result<std::uint32_t> OpenFiles::open(const FsScope& scope, std::string_view path, const OpenOptions& options) {
    auto resolved = TRY(scope.check(path));
    bool writes = options.write || options.append;
    // Append counts as writing, so the default read together with append gives O_RDWR. With no
    // access asked for at all the file opens read-only.
    int flags = kOpenFlags | (options.read && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY);
    if (options.append) flags |= O_APPEND;
    // Truncation and creation count only with write or append; a read-only open ignores them.
    if (options.truncate && writes) flags |= O_TRUNC;
    if (options.create_new && writes) flags |= O_CREAT | O_EXCL;
    else if (options.create && writes) flags |= O_CREAT;
    auto file = folders::open_regular(AT_FDCWD, resolved.string(), flags, options.mode.value_or(0666));
    if (!file) return fail(fmt::format("failed to open {}: {}", path, file.error()));
    auto fd = std::make_shared<UniqueFd>(std::move(file->fd));
    std::lock_guard lock(m_mutex);
    auto rid = m_ids->next();
    m_files.emplace(rid, std::move(fd));
    return rid;
}

Result<std::size_t> OpenFiles::write(std::uint32_t rid, std::string_view data) {
    std::shared_ptr<UniqueFd> fd;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_files.find(rid);
        if (it == m_files.end()) return fail(unknown_resource(rid));
        // The copied shared_ptr keeps the descriptor open if close drops the map entry during the
        // write, so its number cannot pass to another file meanwhile.
        fd = it->second;
    }
    // The lock is not held while writing, so a slow disk blocks no other file.
    return write_all(fd->get(), data);
}

Status OpenFiles::close(std::uint32_t rid) {
    std::lock_guard lock(m_mutex);
    // Only the table's share is dropped; a write in progress holds its own and can finish.
    if (m_files.erase(rid) == 0) return fail(unknown_resource(rid));
    return {};
}

bool OpenFiles::holds(std::uint32_t rid) const {
    std::lock_guard lock(m_mutex);
    return m_files.contains(rid);
}

std::size_t OpenFiles::size() const {
    std::lock_guard lock(m_mutex);
    return m_files.size();
}

}  // namespace ombrix::plugins::fs
