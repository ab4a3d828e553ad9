#include "base/folders/files.hpp"

#include "base/os_error.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace ombrix::folders {

namespace fs = std::filesystem;

namespace {

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_text());
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

std::string random_suffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    return fmt::format("{:016x}", value);
}

}  // namespace

Result<std::string> read_file(const fs::path& file, std::size_t limit) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(last_os_text());
    std::string bytes;
    while (bytes.size() < limit) {
        const std::size_t start = bytes.size();
        bytes.resize(start + std::min<std::size_t>(64 * 1024, limit - start));
        const ssize_t got = ::read(fd.get(), bytes.data() + start, bytes.size() - start);
        if (got < 0 && errno == EINTR) {
            bytes.resize(start);
            continue;
        }
        if (got < 0) return fail(last_os_text());
        bytes.resize(start + static_cast<std::size_t>(got));
        if (got == 0) break;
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
    fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    fs::path temporary;
    UniqueFd fd;
    // A random name that already exists is only a collision; a few tries are plenty.
    for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
        temporary = folder / fmt::format(".{}.{}.tmp", file.filename().string(), random_suffix());
        fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return fail(last_os_text());
    }
    if (!fd) return fail(os_text(EEXIST));
    auto discard = [&](std::string text) {
        ::unlink(temporary.c_str());
        return fail(std::move(text));
    };
    if (auto written = write_all(fd.get(), bytes); !written) return discard(written.error());
    if (::fsync(fd.get()) != 0) return discard(last_os_text());
    if (::close(fd.release()) != 0) return discard(last_os_text());
    if (::rename(temporary.c_str(), file.c_str()) != 0) return discard(last_os_text());
    // The rename itself lasts only once the folder's entry is on disk too.
    if (UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder_fd)
        ::fsync(folder_fd.get());
    return {};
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
