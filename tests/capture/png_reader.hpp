/*
 * Gives the capture tests two separate views of one PNG: the container, split by hand into
 * CRC-checked chunks, and the pixels, decoded to RGBA. The bytes of a file go either through
 * chunks_of and on to chunk_kinds or filtered_rows, or straight to decode_png. A malformed file
 * comes back as an empty vector or a Picture of zero size, so callers check the size before they
 * read a pixel.
 */
#pragma once
// Reads PNG files back for the capture tests: the chunk list as written, and the pixels through libpng.

#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace capture_test {

struct Chunk {
    std::string type;
    std::vector<std::uint8_t> data;
};

// PNG integers are big-endian. The bytes are widened before the shift, since a top byte of 0x80 or
// more would overflow a signed int.
inline std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// A file that can't be opened gives an empty vector, which chunks_of and decode_png turn into
// their empty results.
inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The chunks after the signature; empty when the signature or a CRC is wrong.
inline std::vector<Chunk> chunks_of(const std::vector<std::uint8_t>& file) {
    static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin())) return {};
    std::vector<Chunk> chunks;
    std::size_t at = 8;
    // Twelve bytes is the smallest chunk: length, type and CRC around no data.
    while (at + 12 <= file.size()) {
        std::uint32_t length = be32(&file[at]);
        if (at + 12 + length > file.size()) return {};
        Chunk chunk{std::string(reinterpret_cast<const char*>(&file[at + 4]), 4),
                    std::vector<std::uint8_t>(file.begin() + long(at + 8), file.begin() + long(at + 8 + length))};
        // The CRC covers type and data but not the length: for a 13-byte IHDR at 8 it runs over 17
        // bytes from 12 and is stored at 29.
        auto crc = crc32(0, &file[at + 4], 4 + length);
        if (crc != be32(&file[at + 8 + length])) return {};
        chunks.push_back(std::move(chunk));
        at += 12 + length;
    }
    // A tail too short to be a chunk voids the whole result.
    if (at != file.size()) return {};
    return chunks;
}

// The types of the chunks with runs of IDAT written once.
inline std::vector<std::string> chunk_kinds(const std::vector<Chunk>& chunks) {
    std::vector<std::string> kinds;
    for (const auto& chunk : chunks)
        if (kinds.empty() || kinds.back() != chunk.type || chunk.type != "IDAT") kinds.push_back(chunk.type);
    return kinds;
}

// The zlib stream of the IDAT chunks, inflated: a filter byte before each row.
inline std::vector<std::uint8_t> filtered_rows(const std::vector<Chunk>& chunks, std::size_t size) {
    std::vector<std::uint8_t> stream;
    for (const auto& chunk : chunks)
        if (chunk.type == "IDAT") stream.insert(stream.end(), chunk.data.begin(), chunk.data.end());
    std::vector<std::uint8_t> out(size);
    uLongf length = uLongf(size);
    // The size must be the exact inflated size: a longer stream fails in uncompress, a shorter one
    // in the length comparison.
    if (uncompress(out.data(), &length, stream.data(), uLong(stream.size())) != Z_OK || length != size) return {};
    return out;
}

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
    std::array<std::uint8_t, 4> at(std::uint32_t x, std::uint32_t y) const {
        // Rows are packed without padding and x and y aren't checked: in a picture 800 wide, (1,
        // 2) starts at byte 6404.
        const std::uint8_t* p = &rgba[(std::size_t(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

inline Picture decode_png(const std::vector<std::uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return {};
    image.format = PNG_FORMAT_RGBA;
    Picture picture{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    // A row stride of 0 asks libpng for packed rows, which Picture::at relies on.
    if (!png_image_finish_read(&image, nullptr, picture.rgba.data(), 0, nullptr)) return {};
    return picture;
}

}  // namespace capture_test
