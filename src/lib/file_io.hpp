#pragma once
// Small wrappers over POSIX file calls shared by the file commands.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"

namespace ombrix::files {

using Bytes = std::vector<std::uint8_t>;

// The refusal of a path that holds a NUL: such a path cannot be handed to the system unchanged, so it
// is refused before any system call rather than silently cut at the NUL.
inline constexpr std::string_view kNulInPath = "strings passed to WinAPI cannot contain NULs";

// The text of a write that the system took no bytes of.
inline constexpr std::string_view kShortWrite = "failed to write whole buffer";

Status refuse_nul(std::string_view path);

// A file opened for reading. A folder is refused as the system refuses reading one, with EISDIR, so
// that a folder fails at the open as it does on systems where folders cannot be opened as files.
struct ReadableFile {
    UniqueFd fd;
    // The size reported by the system; -1 when it could not be learnt or the file has none.
    off_t size = -1;
    // The system's text when the size query itself failed, empty otherwise.
    std::string size_error;
};
Result<ReadableFile> open_for_reading(std::string_view path);

// One read that is repeated when a signal interrupts it. Answers the count, or the OS error text.
Result<std::size_t> read_some(int fd, std::uint8_t* into, std::size_t room);

// Writes every byte, repeating interrupted and partial writes.
Status write_all(int fd, std::span<const std::uint8_t> bytes);

// What a write may go into: a regular file. A page or an agent can name any path, so a FIFO (whose
// opening would wait for a reader for ever), a device or a socket is refused, as is a folder; nothing
// refused is written into, truncated or removed. A folder fails as the system fails writing one
// (EISDIR), the other kinds with EINVAL, the system's own answer to a call that needs a regular file.
Status refuse_unless_regular(mode_t mode);

// Opens path (relative to dir_fd, AT_FDCWD for the current folder) for writing, with the creation
// flags given (O_CREAT, O_EXCL, O_TRUNC, O_NOFOLLOW). Never blocks and never keeps anything but a
// regular file open: what stands at the path is looked at first, so that a FIFO or a device is not
// even opened, and the open itself does not wait (O_NONBLOCK, taken off again for the regular file),
// in case one was put there in between. The failure is the OS error text.
Result<UniqueFd> open_for_writing(int dir_fd, std::string_view path, int flags, mode_t mode);

// For a writer that deletes the file at path, or renames a finished file onto it: succeeds when nothing,
// a regular file or a symbolic link stands there (a link is replaced itself, never what it points to),
// and refuses anything else as refuse_unless_regular does. The failure is the OS error text.
Status check_replaceable(std::string_view path);

enum class Existing { Fail, Truncate };

// Creates (or empties, with Existing::Truncate) the file at path relative to dir_fd (AT_FDCWD for the
// current folder) through open_for_writing and writes bytes into it. The failure is the OS error text.
Status write_file_at(int dir_fd, std::string_view path, std::span<const std::uint8_t> bytes, Existing existing,
                     int extra_flags = 0, mode_t mode = 0666);

// Raises the capacity of `bytes` to at least `capacity`, keeping its contents. Large buffers are asked
// to be backed by huge pages: filling hundreds of megabytes through 4 KiB page faults costs more than
// reading or decoding them. Answers false when the memory cannot be had.
bool reserve_bytes(Bytes& bytes, std::size_t capacity);

// `folder` and `name` joined with "/", unless the folder is empty or already ends with one.
std::string join_path(std::string_view folder, std::string_view name);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ombrix::files
