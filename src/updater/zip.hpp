#pragma once
// Unpacking ZIP archives that hold an installer: stored and deflated entries, checked against their
// CRC-32 and sizes. An entry whose name is absolute, names a drive, or steps out of the folder with
// ".." is refused before anything is written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ombrix::updater {

struct ZipEntry {
    std::string name;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t data_offset = 0;
    bool folder = false;
};

// Whether an entry name stays inside the folder it is unpacked into: relative, no drive, no "..".
bool safe_entry_name(std::string_view name);

// The entries of the archive in the order of its central directory; fails on a damaged archive, an
// encrypted or ZIP64 entry, an unsafe name, or entries that unpack to more than `limit` bytes.
Result<std::vector<ZipEntry>> read_zip_entries(std::string_view archive, std::uint64_t limit);

// Unpacks every entry below `folder`, which must exist; answers the files written, in order.
Result<std::vector<std::filesystem::path>> unpack_zip(std::string_view archive, const std::filesystem::path& folder,
                                                       std::uint64_t limit);

}  // namespace ombrix::updater
