#include "src/lib/file_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>

#include "base/os_error.hpp"
#include "framework/web_extension/memfd.hpp"

namespace ombrix::files {

Status refuse_nul(std::string_view path) {
    if (path.find('\0') != std::string_view::npos) return fail(std::string(kNulInPath));
    return {};
}

bool reserve_bytes(Bytes& bytes, std::size_t capacity) {
    if (capacity <= bytes.capacity()) return true;
    try {
        Bytes bigger;
        bigger.reserve(capacity);
        // Only advice: where the system has no huge pages, small ones serve as before.
        if (capacity >= 2 * framework::memfd::kHugePage) framework::memfd::advise_huge_pages(bigger.data(), capacity);
        bigger.assign(bytes.begin(), bytes.end());
        bytes.swap(bigger);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.empty() && joined.back() != '/') joined.push_back('/');
    joined.append(name);
    return joined;
}

Result<ReadableFile> open_for_reading(std::string_view path) {
    TRY_STATUS(refuse_nul(path));
    std::string text(path);
    UniqueFd fd(::open(text.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return ReadableFile{std::move(fd), -1, last_os_text()};
    if (S_ISDIR(info.st_mode)) return fail(os_text(EISDIR));
    return ReadableFile{std::move(fd), S_ISREG(info.st_mode) ? info.st_size : off_t{-1}};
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

Status refuse_unless_regular(mode_t mode) {
    if (S_ISREG(mode)) return {};
    return fail(os_text(S_ISDIR(mode) ? EISDIR : EINVAL));
}

Result<UniqueFd> open_for_writing(int dir_fd, std::string_view path, int flags, mode_t mode) {
    TRY_STATUS(refuse_nul(path));
    std::string text(path);
    // With O_EXCL nothing that is there already is opened. Otherwise what stands there is refused
    // before the open when it is no regular file; a final link that O_NOFOLLOW forbids, and a name that
    // isn't there, are left to the open's own answer.
    if ((flags & O_EXCL) == 0) {
        struct stat info {};
        int follow = (flags & O_NOFOLLOW) != 0 ? AT_SYMLINK_NOFOLLOW : 0;
        if (::fstatat(dir_fd, text.c_str(), &info, follow) == 0 && !S_ISLNK(info.st_mode))
            TRY_STATUS(refuse_unless_regular(info.st_mode));
    }
    UniqueFd fd(::openat(dir_fd, text.c_str(), flags | O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) return fail(last_os_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_text());
    TRY_STATUS(refuse_unless_regular(info.st_mode));
    int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(last_os_text());
    return fd;
}

Status check_replaceable(std::string_view path) {
    TRY_STATUS(refuse_nul(path));
    std::string text(path);
    struct stat info {};
    if (::lstat(text.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return fail(last_os_text());
    }
    if (S_ISLNK(info.st_mode)) return {};
    return refuse_unless_regular(info.st_mode);
}

Status write_file_at(int dir_fd, std::string_view path, std::span<const std::uint8_t> bytes, Existing existing,
                     int extra_flags, mode_t mode) {
    int flags = O_CREAT | extra_flags | (existing == Existing::Fail ? O_EXCL : O_TRUNC);
    UniqueFd fd = TRY(open_for_writing(dir_fd, path, flags, mode));
    TRY_STATUS(write_all(fd.get(), bytes));
    // Closing reports late write errors of some file systems; they count as failed writes.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(last_os_text());
    return {};
}

}  // namespace ombrix::files
