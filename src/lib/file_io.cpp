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

Status write_file_at(int dir_fd, std::string_view path, std::span<const std::uint8_t> bytes, Existing existing,
                     int extra_flags, mode_t mode) {
    TRY_STATUS(refuse_nul(path));
    std::string text(path);
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | extra_flags | (existing == Existing::Fail ? O_EXCL : O_TRUNC);
    UniqueFd fd(::openat(dir_fd, text.c_str(), flags, mode));
    if (!fd) return fail(last_os_text());
    TRY_STATUS(write_all(fd.get(), bytes));
    // Closing reports late write errors of some file systems; they count as failed writes.
    if (::close(fd.release()) != 0 && errno != EINTR) return fail(last_os_text());
    return {};
}

}  // namespace ombrix::files
