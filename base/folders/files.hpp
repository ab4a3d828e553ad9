#pragma once
// Files opened only when they are regular files, read whole, files that only their owner may read,
// replaced whole or not at all, and exclusive file locks.

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrix::folders {

// The text of a write that the system took no bytes of.
inline constexpr std::string_view kShortWrite = "failed to write whole buffer";

// What a file may be read from or written into: a regular file. A user can name any path, and a FIFO
// holds whoever opens or reads it until a peer comes, a device may never end, and a socket is no file;
// they are refused with EINVAL, the system's own answer to a call that needs a regular file, and a
// folder as the system refuses reading or writing one, with EISDIR. The failure is the OS error text.
Status refuse_unless_regular(mode_t mode);

// A regular file, open, with what the system told of it when it was opened.
struct RegularFile {
    UniqueFd fd;
    std::uint64_t size = 0;
    mode_t mode = 0;
};

// Opens `path` (relative to `dir_fd`, AT_FDCWD for the current folder) with `flags` (the access mode and
// any of O_CREAT, O_EXCL, O_TRUNC, O_APPEND, O_NOFOLLOW) and `mode` for a file it creates. Never waits
// and never keeps anything but a regular file open: what stands at the path is looked at first, so that
// a FIFO or a device is not even opened; the open itself does not wait (O_NONBLOCK, taken off again for
// the regular file), takes no controlling terminal and is close-on-exec; and the kind is checked again
// on the open file before any byte moves, in case something else was put there in between. Truncation
// happens only once the file is known to be regular. The failure is the OS error text.
Result<RegularFile> open_regular(int dir_fd, const std::string& path, int flags, mode_t mode = 0);

// One read that is repeated when a signal interrupts it. Answers the count, or the OS error text.
Result<std::size_t> read_some(int fd, std::uint8_t* into, std::size_t room);

// Writes every byte, repeating interrupted and partial writes; a write that stores nothing fails with
// kShortWrite.
Status write_all(int fd, std::span<const std::uint8_t> bytes);
inline Status write_all(int fd, std::string_view bytes) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Whether a file that is there is replaced, or the replacement fails with EEXIST (the test and the
// naming are one step of the file system, so a file that is there is never touched).
enum class Existing { Replace, Fail };
// Whether a symbolic link at the target leads to the file that is replaced (the link stays), or is
// replaced itself. A replacement that may not replace follows no link: any link there fails it.
enum class Links { Follow, Replace };
// The new file's permissions: those of the file it replaces, or `mode` (less the umask) for a new name;
// or always `mode`, for the program's own files.
enum class Permissions { KeepOld, Exactly };

struct ReplaceOptions {
    Existing existing = Existing::Replace;
    Links links = Links::Follow;
    Permissions permissions = Permissions::KeepOld;
    mode_t mode = 0666;
};

// Writes a file's whole content into the open descriptor it is given.
using FileWriter = std::function<Status(int fd)>;

// Puts a file with new content at `path`, whole or not at all: the content is written to a new name in
// the same folder (unguessable, created exclusively without following links, owner-only until it is
// finished), flushed to disk and renamed onto the target. On any failure the temporary name is removed
// and whatever was at the target is left as it was; nothing but a regular file, a link or nothing is
// replaced (refuse_unless_regular). A failure is the OS error text, or the writer's own.
Status replace_file(const std::string& path, const FileWriter& write, const ReplaceOptions& options);
Status replace_file(const std::string& path, std::span<const std::uint8_t> bytes, const ReplaceOptions& options);
// The same for the entry `name` of the open folder `dir_fd`.
Status replace_file_at(int dir_fd, const std::string& name, const FileWriter& write, const ReplaceOptions& options);

// The file's bytes, at most `limit` of them and no more than it held when opened, read through a
// close-on-exec descriptor (the C++ file streams open theirs without the flag, and a child started
// meanwhile would keep it). Anything but a regular file is refused (open_regular). Fails with the OS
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
// the target (a link there is replaced itself), so readers see either the old content or the new one,
// never a part. The file is owner-only (0600) whatever the old one was.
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
