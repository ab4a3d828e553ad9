#pragma once
// Files read whole, files that only their owner may read, replaced whole or not at all, and exclusive
// file locks.

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::folders {

// The file's bytes, at most `limit` of them, read through a close-on-exec descriptor (the C++ file
// streams open theirs without the flag, and a child started meanwhile would keep it). Fails with the OS
// text.
Result<std::string> read_file(const std::filesystem::path& file,
                              std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates a new file with mode 0600 and opens it for writing. Fails when the name already exists, even
// as a link, so a file prepared by someone else in a shared folder is never written through.
Result<UniqueFd> create_owner_only(const std::filesystem::path& file);

// Creates a new file with the mode, writes all bytes and closes it. Fails when the name already exists,
// even as a link.
Status write_new_file(const std::filesystem::path& file, std::string_view bytes, unsigned mode = 0600);

// Writes the bytes to a new owner-only file beside the target, flushes it to disk and renames it over
// the target, so readers see either the old content or the new one, never a part.
Status replace_atomically(const std::filesystem::path& file, std::string_view bytes);

// An exclusive lock on a file, held by this process until the object goes away.
class FileLock {
public:
    // Opens (creating with mode 0600 when missing, never following a link) and locks the file without
    // waiting. Answers none when another open file description holds the lock.
    static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& file);

private:
    explicit FileLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    // Closing the descriptor releases the lock.
    UniqueFd m_fd;
};

}  // namespace ombrix::folders
