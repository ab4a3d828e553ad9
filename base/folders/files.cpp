#include "base/folders/files.hpp"

#include "base/os_error.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

namespace ombrix::folders {

namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    return fmt::format("{:016x}", value);
}

// The temporary name beside `name`: hidden, recognisably the target's, and short enough for any name
// that the target itself may have.
std::string temporary_name(const std::string& name) {
    return fmt::format(".{}.{}.tmp", std::string_view(name).substr(0, 200), random_suffix());
}

// The path that a chain of symbolic links at the end of `path` leads to: the file itself where none is
// there, and also where the last link leads nowhere, as an open that creates the file would follow it.
Result<std::string> final_target(std::string path) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string link(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
        if (n < 0) return fail(last_os_text());
        link.resize(static_cast<std::size_t>(n));
        path = link.starts_with('/') ? link : (fs::path(path).parent_path() / link).string();
    }
    return fail(os_text(ELOOP));
}

}  // namespace

Status refuse_unless_regular(mode_t mode) {
    if (S_ISREG(mode)) return {};
    return fail(os_text(S_ISDIR(mode) ? EISDIR : EINVAL));
}

Result<RegularFile> open_regular(int dir_fd, const std::string& path, int flags, mode_t mode) {
    // With O_CREAT and O_EXCL nothing that is there already is opened. Otherwise what stands there is
    // refused before the open when it is no regular file; a final link that O_NOFOLLOW forbids, and a
    // name that isn't there, are left to the open's own answer.
    if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) {
        struct stat info {};
        int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
        if (::fstatat(dir_fd, path.c_str(), &info, follow) == 0 && !S_ISLNK(info.st_mode))
            TRY_STATUS(refuse_unless_regular(info.st_mode));
    }
    UniqueFd fd(::openat(dir_fd, path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) return fail(last_os_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_text());
    TRY_STATUS(refuse_unless_regular(info.st_mode));
    int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(last_os_text());
    return RegularFile{std::move(fd), static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), info.st_mode};
}

Result<std::size_t> read_some(int fd, std::uint8_t* into, std::size_t room) {
    for (;;) {
        ssize_t n = ::read(fd, into, room);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(last_os_text());
    }
}

Status write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_text());
        }
        if (n == 0) return fail(std::string(kShortWrite));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status replace_file_at(int dir_fd, const std::string& name, const FileWriter& write, const ReplaceOptions& options) {
    // What is there now decides before anything is written: a folder, a FIFO or a device is refused, a
    // name that is taken fails a replacement that may not replace, and a file's permissions are kept.
    struct stat old {};
    bool exists = ::fstatat(dir_fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) return fail(last_os_text());
    if (exists && options.existing == Existing::Fail) return fail(os_text(EEXIST));
    if (exists && !S_ISLNK(old.st_mode)) TRY_STATUS(refuse_unless_regular(old.st_mode));
    bool keep = exists && S_ISREG(old.st_mode) && options.permissions == Permissions::KeepOld;

    std::string temporary;
    UniqueFd fd;
    // A random name that is taken already is only a collision; a few tries are plenty.
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temporary = temporary_name(name);
        fd.reset(::openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          keep ? mode_t{0600} : options.mode));
        if (!fd && errno != EEXIST) return fail(last_os_text());
    }
    if (!fd) return fail(os_text(EEXIST));
    // The temporary name goes on every way out but the rename, a writer that throws included.
    struct Discard {
        int dir_fd;
        const std::string* name;
        ~Discard() {
            if (name) ::unlinkat(dir_fd, name->c_str(), 0);
        }
    } pending{dir_fd, &temporary};
    if (auto written = write(fd.get()); !written) return fail(std::move(written.error()));
    if (keep) {
        // The owner too, where this process may give it (it replaces another user's file only as root);
        // never the set-user and set-group bits, which would then name this process's file.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) (void)::fchown(fd.get(), old.st_uid, old.st_gid);
        if (::fchmod(fd.get(), old.st_mode & 01777) != 0) return fail(last_os_text());
    } else if (options.permissions == Permissions::Exactly && ::fchmod(fd.get(), options.mode) != 0) {
        return fail(last_os_text());
    }
    if (::fsync(fd.get()) != 0) return fail(last_os_text());
    // Closing reports late write errors of some file systems; they count as failed writes.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(last_os_text());
    if (options.existing == Existing::Replace) {
        if (::renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) return fail(last_os_text());
        pending.name = nullptr;
    } else if (::renameat2(dir_fd, temporary.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) {
        pending.name = nullptr;
    } else if (errno != EINVAL && errno != ENOSYS) {
        return fail(last_os_text());
    } else if (::linkat(dir_fd, temporary.c_str(), dir_fd, name.c_str(), 0) != 0) {
        // A file system that cannot rename without replacing takes a second name, which replaces nothing
        // either; the temporary one then goes.
        return fail(last_os_text());
    }
    // The new name lasts only once the folder's entry is on disk too.
    ::fsync(dir_fd);
    return {};
}

Status replace_file(const std::string& path, const FileWriter& write, const ReplaceOptions& options) {
    // A new name is new only when nothing stands there, not even a link that leads nowhere.
    bool follow = options.links == Links::Follow && options.existing == Existing::Replace;
    std::string target = follow ? TRY(final_target(path)) : path;
    fs::path split(target);
    // A path that ends in a separator, "." or ".." names a folder, which no file replaces.
    std::string name = split.filename().string();
    if (name.empty() || name == "." || name == "..") return fail(os_text(EISDIR));
    fs::path parent = split.parent_path().empty() ? fs::path(".") : split.parent_path();
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(last_os_text());
    return replace_file_at(folder.get(), name, write, options);
}

Status replace_file(const std::string& path, std::span<const std::uint8_t> bytes, const ReplaceOptions& options) {
    return replace_file(path, [bytes](int fd) { return write_all(fd, bytes); }, options);
}

Result<std::string> read_file(const fs::path& file, std::size_t limit) {
    auto opened = TRY(open_regular(AT_FDCWD, file.string(), O_RDONLY));
    limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, opened.size));
    std::string bytes;
    while (bytes.size() < limit) {
        const std::size_t start = bytes.size();
        bytes.resize(start + std::min<std::size_t>(64 * 1024, limit - start));
        auto got = read_some(opened.fd.get(), reinterpret_cast<std::uint8_t*>(bytes.data() + start), bytes.size() - start);
        if (!got) return fail(std::move(got.error()));
        bytes.resize(start + *got);
        if (*got == 0) break;
    }
    return bytes;
}

Result<UniqueFd> create_owner_only(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(last_os_text());
    return fd;
}

Status write_new_file(const fs::path& file, std::string_view bytes, unsigned mode) {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
    if (!fd) return fail(last_os_text());
    TRY_STATUS(write_all(fd.get(), bytes));
    if (::close(fd.release()) != 0) return fail(last_os_text());
    return {};
}

Status replace_atomically(const fs::path& file, std::string_view bytes) {
    return replace_file(file.string(), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                        {.existing = Existing::Replace, .links = Links::Replace, .permissions = Permissions::Exactly,
                         .mode = 0600});
}

Result<std::optional<FileLock>> FileLock::try_acquire(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(last_os_text());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
        return fail(last_os_text());
    }
    return std::optional<FileLock>{FileLock(std::move(fd))};
}

}  // namespace ombrix::folders
