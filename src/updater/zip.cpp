/*
 * Reads a ZIP archive held in memory and writes its entries below a folder. unpack_zip first has
 * read_zip_entries walk the whole central directory, which checks names, methods, sizes and
 * offsets, and only then touches the disk. The later steps rely on those checks: slices of the
 * archive use the offsets unchecked, and output buffers are allocated at the declared sizes. Each
 * file's bytes are complete in memory and match their CRC-32 before they are written.
 */
#include "src/updater/zip.hpp"

#include <zlib.h>

#include <fmt/format.h>

#include "base/folders/files.hpp"
#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::updater {

namespace {

// Signatures as u32_at reads them, low byte first: in the archive this one is the bytes P, K, 5,
// 6.
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kDirectoryEntry = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;

std::string damaged(std::string_view why) { return fmt::format("The archive is damaged: {}", why); }

// Little-endian whatever the machine: the bytes 50 4b give 0x4b50. The casts to unsigned keep a
// byte above 0x7f from being sign-extended into the other half. The caller checks that the bytes
// exist.
std::uint16_t u16_at(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) | static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

std::uint32_t u32_at(std::string_view bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(bytes, at)) | static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16;
}

// Negative window bits select raw deflate, since ZIP entries carry no zlib header. The buffer has
// exactly the declared size: a longer stream runs out of room before Z_STREAM_END, and a shorter
// one ends with too few bytes produced, so both fail.
Result<std::string> inflate_entry(std::string_view data, std::uint64_t size) {
    std::string out(size, '\0');
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return fail(damaged("the inflater could not start"));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    int status = inflate(&stream, Z_FINISH);
    std::uint64_t produced = stream.total_out;
    inflateEnd(&stream);
    if (status != Z_STREAM_END || produced != size) return fail(damaged("an entry does not inflate to its size"));
    return out;
}

}  // namespace

// Walks the name part by part and takes both slashes as separators, because unpack_zip turns
// backslashes into slashes. "a\..\b" is refused at its second part, even though it would stay
// inside, while "a..b" passes. A trailing slash just leaves an empty rest and ends the loop.
bool safe_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    if (name.find('\0') != std::string_view::npos) return false;
    while (!name.empty()) {
        auto end = name.find_first_of("/\\");
        if (name.substr(0, end) == "..") return false;
        if (end == std::string_view::npos) break;
        name.remove_prefix(end + 1);
    }
    return true;
}

Result<std::vector<ZipEntry>> read_zip_entries(std::string_view archive, std::uint64_t limit) {
    if (archive.size() < 22) return fail(damaged("it has no end of its directory"));
    std::size_t end = std::string_view::npos;
    // Searches backwards, as the end record is followed by a comment of up to 0xFFFF bytes; 22 is
    // the record's size without it. The test for 0 comes before the decrement, which would wrap
    // around.
    for (std::size_t at = archive.size() - 22;; --at) {
        if (u32_at(archive, at) == kEndOfDirectory) {
            end = at;
            break;
        }
        if (at == 0 || archive.size() - at > 22 + 0xFFFF) break;
    }
    if (end == std::string_view::npos) return fail(damaged("it has no end of its directory"));
    std::uint16_t count = u16_at(archive, end + 10);
    std::uint32_t directory_size = u32_at(archive, end + 12);
    std::uint32_t directory_at = u32_at(archive, end + 16);
    if (count == 0xFFFF || directory_at == 0xFFFFFFFF) return fail("ZIP64 archives aren't supported");
    // Added in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass.
    if (std::uint64_t(directory_at) + directory_size > end) return fail(damaged("its directory lies outside it"));

    std::vector<ZipEntry> entries;
    std::uint64_t total = 0;
    std::size_t at = directory_at;
    for (std::uint16_t i = 0; i < count; ++i) {
        // 46 bytes is the fixed part of a directory entry; the bounds test must come first, as
        // u32_at checks nothing.
        if (at + 46 > end || u32_at(archive, at) != kDirectoryEntry) return fail(damaged("a directory entry is broken"));
        std::uint16_t flags = u16_at(archive, at + 8);
        ZipEntry entry;
        entry.method = u16_at(archive, at + 10);
        entry.crc = u32_at(archive, at + 16);
        entry.compressed_size = u32_at(archive, at + 20);
        entry.size = u32_at(archive, at + 24);
        std::uint16_t name_length = u16_at(archive, at + 28);
        std::uint16_t extra_length = u16_at(archive, at + 30);
        std::uint16_t comment_length = u16_at(archive, at + 32);
        std::uint32_t local_at = u32_at(archive, at + 42);
        if (at + 46 + name_length > end) return fail(damaged("a directory entry is broken"));
        entry.name = std::string(archive.substr(at + 46, name_length));
        // May step past the directory when the extra field or comment is too long; the next
        // round's bounds test catches that before reading.
        at += 46 + std::size_t(name_length) + extra_length + comment_length;

        if (!safe_entry_name(utf8::shown(entry.name)))
            return fail(fmt::format("The archive entry \"{}\" would be written outside the archive's folder", utf8::shown(entry.name)));
        if (flags & 1) return fail(fmt::format("The archive entry \"{}\" is encrypted", utf8::shown(entry.name)));
        if (entry.size == 0xFFFFFFFF || entry.compressed_size == 0xFFFFFFFF || local_at == 0xFFFFFFFF)
            return fail("ZIP64 archives aren't supported");
        // A folder's data is never read, so its compression method doesn't matter.
        entry.folder = entry.name.ends_with('/') || entry.name.ends_with('\\');
        if (!entry.folder && entry.method != 0 && entry.method != 8)
            return fail(fmt::format("The archive entry \"{}\" uses a compression method that isn't supported", utf8::shown(entry.name)));
        if (entry.method == 0 && entry.size != entry.compressed_size) return fail(damaged("a stored entry has two sizes"));
        // Sums declared sizes, which is enough because inflate_entry accepts no other size and
        // stored entries have equal ones. With a limit of 100, entries of 60 and 50 fail at the
        // second.
        total += entry.size;
        if (total > limit) return fail("The archive unpacks to more than the largest package allowed");

        if (std::uint64_t(local_at) + 30 > archive.size() || u32_at(archive, local_at) != kLocalHeader)
            return fail(damaged("a local header is broken"));
        // The local header has its own name and extra lengths, which can differ from the
        // directory's, so the data's start is computed from these: a header at 0 with a 5-byte
        // name and no extra field puts it at 35.
        entry.data_offset = std::uint64_t(local_at) + 30 + u16_at(archive, local_at + 26) + u16_at(archive, local_at + 28);
        if (entry.data_offset + entry.compressed_size > archive.size()) return fail(damaged("an entry lies outside it"));
        entries.push_back(std::move(entry));
    }
    return entries;
}

Result<std::vector<std::filesystem::path>> unpack_zip(std::string_view archive, const std::filesystem::path& folder,
                                                       std::uint64_t limit) {
    auto entries = TRY(read_zip_entries(archive, limit));
    std::vector<std::filesystem::path> written;
    for (const auto& entry : entries) {
        std::string relative = entry.name;
        for (auto& c : relative)
            if (c == '\\') c = '/';
        // Joining an absolute path would replace the folder altogether; relative_path() drops any
        // root first.
        std::filesystem::path target = folder / std::filesystem::path(relative).relative_path();
        std::error_code error;
        if (entry.folder) {
            std::filesystem::create_directories(target, error);
            if (error) return fail(os_text(error.value()));
            continue;
        }
        // Archives needn't list a folder before the files in it; creating one that exists is no
        // error.
        std::filesystem::create_directories(target.parent_path(), error);
        if (error) return fail(os_text(error.value()));
        auto data = archive.substr(entry.data_offset, entry.compressed_size);
        std::string bytes = entry.method == 0 ? std::string(data) : TRY(inflate_entry(data, entry.size));
        auto crc = crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
        if (crc != entry.crc) return fail(damaged(fmt::format("the entry \"{}\" fails its check", utf8::shown(entry.name))));
        // Mode 0700 lets the owner run an unpacked installer. A failure here or above ends the
        // unpacking but leaves the files of earlier entries in place.
        TRY_STATUS(folders::write_new_file(target, bytes, 0700));
        written.push_back(target);
    }
    return written;
}

}  // namespace ombrix::updater
