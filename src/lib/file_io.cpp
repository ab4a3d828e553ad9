/*
 * Path checks and buffer growth for the file commands; opening and replacing are passed on to the
 * shared helpers in `folders`. The functions that take a path to open, check or replace run
 * refuse_nul before anything else, since the system would read the path only up to a NUL.
 */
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
        // A fresh buffer is used so that the huge page advice comes before its memory is first
        // written; pages already filled would gain little.
        Bytes bigger;
        bigger.reserve(capacity);
        // Only advice: where the system has no huge pages, small ones serve as before.
        if (capacity >= 2 * framework::memfd::kHugePage) framework::memfd::advise_huge_pages(bigger.data(), capacity);
        // The capacity already exceeds the contents, so this copy does not allocate again.
        bigger.assign(bytes.begin(), bytes.end());
        bytes.swap(bigger);
        return true;
    } catch (const std::bad_alloc&) {
        // The swap has not happened yet, so the caller's bytes are unchanged after a failure.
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

Result<RegularFile> open_for_reading(std::string_view path) {
    TRY_STATUS(refuse_nul(path));
    return folders::open_regular(AT_FDCWD, std::string(path), O_RDONLY);
}

Result<UniqueFd> open_for_writing(int dir_fd, std::string_view path, int flags, mode_t mode) {
    TRY_STATUS(refuse_nul(path));
    auto file = TRY(folders::open_regular(dir_fd, std::string(path), flags | O_WRONLY, mode));
    return std::move(file.fd);
}

Status check_replaceable(std::string_view path) {
    TRY_STATUS(refuse_nul(path));
    std::string text(path);
    struct stat info {};
    if (::lstat(text.c_str(), &info) != 0) {
        // A missing file, or a parent that is no folder, counts as nothing standing there.
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return fail(last_os_text());
    }
    // lstat looks at the link itself, so even a link to a folder or a device passes.
    if (S_ISLNK(info.st_mode)) return {};
    return refuse_unless_regular(info.st_mode);
}

Status replace_file(std::string_view path, const folders::FileWriter& write, const ReplaceOptions& options) {
    TRY_STATUS(refuse_nul(path));
    return folders::replace_file(std::string(path), write, options);
}

Status replace_file(std::string_view path, std::span<const std::uint8_t> bytes, const ReplaceOptions& options) {
    TRY_STATUS(refuse_nul(path));
    return folders::replace_file(std::string(path), bytes, options);
}

}  // namespace ombrix::files
