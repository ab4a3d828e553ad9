#pragma once
// The file calls of the commands that read and write files a page or an agent names: the shared
// regular-file opens and the replacing write (base/folders/files), with the paths' own refusals.

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/folders/files.hpp"
#include "base/process/unique_fd.hpp"
#include "base/result.hpp"

namespace ombrix::common {

using Bytes = std::vector<std::uint8_t>;

using folders::Existing;
using folders::Links;
using folders::read_some;
using folders::refuse_unless_regular;
using folders::RegularFile;
using folders::ReplaceOptions;
using folders::write_all;

// The refusal of a path that holds a NUL: such a path cannot be handed to the system unchanged, so it
// is refused before any system call rather than silently cut at the NUL.
inline constexpr std::string_view kNulInPath = "strings passed to WinAPI cannot contain NULs";

Status refuse_nul(std::string_view path);

// A file opened for reading, links followed: only a regular file, opened without waiting; its size is
// the one it had when opened, and reads take no more than that, so that a file that grows while it is
// read (or a special file that slipped through as one) cannot make a read go on without end.
Result<RegularFile> open_for_reading(std::string_view path);

// Opens path (relative to dir_fd, AT_FDCWD for the current folder) for writing, with the creation flags
// given (O_CREAT, O_EXCL, O_TRUNC, O_APPEND, O_NOFOLLOW), as folders::open_regular does: never waiting,
// and only a regular file. The failure is the OS error text.
Result<UniqueFd> open_for_writing(int dir_fd, std::string_view path, int flags, mode_t mode);

// For a writer that deletes the file at path, or renames a finished file onto it: succeeds when nothing,
// a regular file or a symbolic link stands there (a link is replaced itself, never what it points to),
// and refuses anything else as refuse_unless_regular does. The failure is the OS error text.
Status check_replaceable(std::string_view path);

// Puts the file at `path` whole or not at all (folders::replace_file): on any failure what was there
// stays as it was and no partial or empty file is left. The failure is the OS error text.
Status replace_file(std::string_view path, const folders::FileWriter& write, const ReplaceOptions& options);
Status replace_file(std::string_view path, std::span<const std::uint8_t> bytes, const ReplaceOptions& options);

// Raises the capacity of `bytes` to at least `capacity`, keeping its contents. Large buffers are asked
// to be backed by huge pages: filling hundreds of megabytes through 4 KiB page faults costs more than
// reading or decoding them. Answers false when the memory cannot be had.
bool reserve_bytes(Bytes& bytes, std::size_t capacity);

// `folder` and `name` joined with "/", unless the folder is empty or already ends with one.
std::string join_path(std::string_view folder, std::string_view name);

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace ombrix::common
