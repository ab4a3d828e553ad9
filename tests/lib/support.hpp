#pragma once
// Helpers shared by the tests of the host's commands: a private temporary folder and files in it.

#include <lzma.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::test_support {

using ByteVector = std::vector<std::uint8_t>;

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(m_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline void write_bytes(const std::string& path, const ByteVector& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::string& path, const std::string& text) {
    write_bytes(path, ByteVector(text.begin(), text.end()));
}

inline ByteVector read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteVector(std::istreambuf_iterator<char>(in), {});
}

inline std::string read_text(const std::string& path) {
    auto bytes = read_bytes(path);
    return std::string(bytes.begin(), bytes.end());
}

inline ByteVector bytes_of(const std::string& text) { return ByteVector(text.begin(), text.end()); }

// One complete .xz stream of `data`, with a CRC64 integrity check.
inline ByteVector xz_compress(const ByteVector& data, std::uint32_t preset = 6) {
    ByteVector out(lzma_stream_buffer_bound(data.size()));
    std::size_t out_pos = 0;
    if (lzma_easy_buffer_encode(preset, LZMA_CHECK_CRC64, nullptr, data.data(), data.size(), out.data(), &out_pos,
                                out.size()) != LZMA_OK) {
        throw std::runtime_error("xz encoding failed");
    }
    out.resize(out_pos);
    return out;
}

// One .xz stream of `data` in blocks of `block_size` decoded bytes each, as a threaded `xz` writes it:
// every block header carries its sizes, so a threaded decoder can decode the blocks side by side.
inline ByteVector xz_compress_blocks(const ByteVector& data, std::uint64_t block_size, std::uint32_t preset = 1) {
    lzma_mt options{};
    options.threads = 4;
    options.block_size = block_size;
    options.preset = preset;
    options.check = LZMA_CHECK_CRC64;
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_encoder_mt(&stream, &options) != LZMA_OK) throw std::runtime_error("xz encoder failed");
    ByteVector out(lzma_stream_buffer_bound(data.size()));
    stream.next_in = data.data();
    stream.avail_in = data.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    lzma_ret code = lzma_code(&stream, LZMA_FINISH);
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    if (code != LZMA_STREAM_END) throw std::runtime_error("xz encoding failed");
    return out;
}

// Everything that liblzma's own stream decoder yields from `xz` given at once, up to its end or its
// first failure.
inline ByteVector xz_streaming_decode(const ByteVector& xz, std::size_t limit) {
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&stream, UINT64_MAX, 0) != LZMA_OK) throw std::runtime_error("xz decoder failed");
    ByteVector out(limit);
    stream.next_in = xz.data();
    stream.avail_in = xz.size();
    stream.next_out = out.data();
    stream.avail_out = out.size();
    while (lzma_code(&stream, LZMA_FINISH) == LZMA_OK && stream.avail_out > 0) {
    }
    out.resize(out.size() - stream.avail_out);
    lzma_end(&stream);
    return out;
}

// Text that compresses well but is not one repeated byte, like a real log.
inline ByteVector log_like_bytes(std::size_t size) {
    ByteVector data;
    data.reserve(size);
    std::uint32_t state = 12345;
    while (data.size() < size) {
        state = state * 1103515245u + 12345u;
        std::string line = "entry /drive/pose " + std::to_string(data.size()) + " value " +
                           std::to_string((state >> 16) % 1000) + "\n";
        data.insert(data.end(), line.begin(), line.end());
    }
    data.resize(size);
    return data;
}

// The stream's index: its start and its size, found through the footer's backward size.
inline std::pair<std::size_t, std::size_t> index_range(const ByteVector& xz) {
    std::size_t footer = xz.size() - 12;
    std::uint32_t backward = xz[footer + 4] | xz[footer + 5] << 8 | xz[footer + 6] << 16 | xz[footer + 7] << 24;
    std::size_t index_size = (static_cast<std::size_t>(backward) + 1) * 4;
    return {footer - index_size, index_size};
}

// Offset of the last block's integrity check: the 8 bytes just before the index.
inline std::size_t check_offset(const ByteVector& xz) { return index_range(xz).first - 8; }

// Rewrites the decoded size that the index of a one-block stream records, keeping the index's form and
// mending its CRC32, so that only the size it tells is wrong.
inline ByteVector with_index_size(ByteVector xz, std::uint64_t size) {
    auto [start, length] = index_range(xz);
    std::size_t at = start + 2;                 // after the indicator and the record count
    while (xz[at] & 0x80) ++at;                 // the record's unpadded size
    std::size_t first = ++at, last = first;     // the record's decoded size
    while (xz[last] & 0x80) ++last;
    for (std::size_t i = first; i <= last; ++i, size >>= 7) {
        xz[i] = static_cast<std::uint8_t>((size & 0x7F) | (i < last ? 0x80 : 0));
    }
    if (size != 0) throw std::invalid_argument("the size needs another form");
    std::uint32_t crc = lzma_crc32(xz.data() + start, length - 4, 0);
    for (int i = 0; i < 4; ++i) xz[start + length - 4 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    return xz;
}

}  // namespace ombrix::test_support
