#include "src/lib/files.hpp"

#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace ombrix::files {

namespace {

constexpr std::array<std::uint8_t, 6> kXzMagic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::size_t kReadBufferSize = 8192;
constexpr std::string_view kOutOfMemory = "out of memory";

std::string decompress_failure(std::string_view cause) { return fmt::format("Couldn't decompress it: {}", cause); }

struct LzmaEnd {
    void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

// Reads the rest of an xz file through one stream decoder, in steps. Each step writes into free space
// at the end of the answer, and only a step that succeeds keeps what it wrote: that is what lets a
// damaged log answer everything decoded before the damage.
class XzReader {
public:
    XzReader(int fd, const std::uint8_t* first, std::size_t first_size) : m_fd(fd), m_in_len(first_size) {
        std::memcpy(m_in.data(), first, first_size);
    }

    Result<Bytes> run(Bytes answer) {
        lzma_ret start = lzma_stream_decoder(&m_stream, std::numeric_limits<std::uint64_t>::max(), 0);
        if (start != LZMA_OK) throw std::runtime_error(fmt::format("failed to start the xz decoder: {}",
                                                                   lzma_failure_text(start)));
        std::unique_ptr<lzma_stream, LzmaEnd> end(&m_stream);

        // The answer's size is kept at its capacity while decoding; `used` counts the decoded bytes.
        std::size_t used = answer.size();
        if (!grow(answer)) return fail(decompress_failure(kOutOfMemory));
        for (;;) {
            if (used == answer.size() && !grow(answer)) {
                if (used > 0) break;
                return fail(decompress_failure(kOutOfMemory));
            }
            std::size_t room = std::min(answer.size() - used, step_size(used));
            auto produced = step(answer.data() + used, room);
            if (!produced) {
                // A failure after something was decoded is no failure: the log is answered as far
                // as it decodes.
                if (used > 0) break;
                return fail(decompress_failure(produced.error()));
            }
            if (*produced == 0) break;
            used += *produced;
        }
        answer.resize(used);
        return answer;
    }

private:
    // A few kilobytes at first, growing with the output, so that a damaged log loses little and a
    // large one is decoded in few calls.
    static std::size_t step_size(std::size_t used) { return std::max<std::size_t>(64 * 1024, used / 8); }

    static bool grow(Bytes& answer) {
        std::size_t size = std::max({answer.size() * 2, answer.capacity(), kReadBufferSize * 8});
        if (!reserve_bytes(answer, size)) return false;
        answer.resize(size);
        return true;
    }

    // One decoding step: answers the number of bytes it produced (0 once the stream has ended), or
    // the failure's text.
    Result<std::size_t> step(std::uint8_t* out, std::size_t room) {
        if (m_ended) return 0;
        for (;;) {
            bool exhausted = false;
            if (m_in_pos == m_in_len) {
                m_in_pos = 0;
                m_in_len = TRY(read_some(m_fd, m_in.data(), m_in.size()));
                exhausted = m_in_len == 0;
            }
            m_stream.next_in = m_in.data() + m_in_pos;
            m_stream.avail_in = m_in_len - m_in_pos;
            m_stream.next_out = out;
            m_stream.avail_out = room;
            lzma_ret code = lzma_code(&m_stream, exhausted ? LZMA_FINISH : LZMA_RUN);
            std::size_t consumed = (m_in_len - m_in_pos) - m_stream.avail_in;
            std::size_t produced = room - m_stream.avail_out;
            m_in_pos += consumed;
            if (auto text = lzma_failure_text(code); !text.empty()) return fail(std::string(text));
            if (code == LZMA_STREAM_END) m_ended = true;
            if (exhausted || m_ended || produced > 0) {
                if (produced == 0 && !m_ended) return fail("premature eof");
                return produced;
            }
            if (consumed == 0) return fail("corrupt xz stream");
        }
    }

    int m_fd;
    std::array<std::uint8_t, kReadBufferSize> m_in{};
    std::size_t m_in_pos = 0;
    std::size_t m_in_len;
    bool m_ended = false;
    lzma_stream m_stream = LZMA_STREAM_INIT;
};

// Reserves room for a whole file; a size that cannot be reserved is refused instead of ending the
// process.
Status reserve(Bytes& bytes, off_t size) {
    if (size > 0 && !reserve_bytes(bytes, static_cast<std::size_t>(size))) return fail(std::string(kOutOfMemory));
    return {};
}

// Reads from fd to its end, appending straight into `bytes` without an intermediate buffer.
Status read_to_end(int fd, Bytes& bytes) {
    for (;;) {
        if (bytes.size() == bytes.capacity()) {
            // A small probe before growing: a file read to the size it had when opened ends here,
            // without doubling a buffer that is already full.
            std::array<std::uint8_t, kReadBufferSize> probe;
            std::size_t n = TRY(read_some(fd, probe.data(), probe.size()));
            if (n == 0) return {};
            if (!reserve_bytes(bytes, std::max<std::size_t>(bytes.size() * 2, 64 * 1024))) {
                return fail(std::string(kOutOfMemory));
            }
            bytes.insert(bytes.end(), probe.begin(), probe.begin() + n);
            continue;
        }
        std::size_t used = bytes.size();
        bytes.resize(bytes.capacity());
        auto n = read_some(fd, bytes.data() + used, bytes.size() - used);
        if (!n) return fail(n.error());
        bytes.resize(used + *n);
        if (*n == 0) return {};
    }
}

}  // namespace

// The text of a liblzma failure code; codes that are no failure answer an empty view. A code outside
// liblzma's set means the library broke its contract, which ends the job abnormally.
std::string_view lzma_failure_text(int code) {
    switch (static_cast<lzma_ret>(code)) {
    case LZMA_OK:
    case LZMA_STREAM_END:
    case LZMA_GET_CHECK:
    case LZMA_BUF_ERROR:
        return {};
    case LZMA_DATA_ERROR: return "lzma data error";
    case LZMA_FORMAT_ERROR: return "stream/file format not recognized";
    case LZMA_OPTIONS_ERROR: return "invalid options";
    case LZMA_MEM_ERROR: return "can't allocate memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_PROG_ERROR: return "liblzma internal error";
    case LZMA_NO_CHECK: return "no integrity check was available";
    case LZMA_UNSUPPORTED_CHECK: return "liblzma not built with check support";
    default: break;
    }
    throw std::runtime_error(fmt::format("unknown liblzma code {}", static_cast<int>(code)));
}

Result<Bytes> read_log(const PathArgs& args) {
    auto file = TRY(open_for_reading(args.path));
    Bytes answer;
    TRY_STATUS(reserve(answer, file.size));
    std::array<std::uint8_t, kReadBufferSize> first;
    std::size_t first_size = TRY(read_some(file.fd.get(), first.data(), first.size()));
    if (first_size >= kXzMagic.size() && std::equal(kXzMagic.begin(), kXzMagic.end(), first.begin())) {
        return XzReader(file.fd.get(), first.data(), first_size).run(std::move(answer));
    }
    answer.insert(answer.end(), first.begin(), first.begin() + first_size);
    TRY_STATUS(read_to_end(file.fd.get(), answer));
    return answer;
}

Result<Bytes> read_file(const PathArgs& args) {
    auto file = TRY(open_for_reading(args.path));
    Bytes answer;
    TRY_STATUS(reserve(answer, file.size));
    TRY_STATUS(read_to_end(file.fd.get(), answer));
    return answer;
}

Result<Bytes> read_file_range(const ReadFileRangeArgs& args) {
    auto file = TRY(open_for_reading(args.path));
    // The position is a signed number for the system: an offset of 2^63 or more becomes negative and
    // is refused by it.
    if (::lseek(file.fd.get(), static_cast<off_t>(args.offset), SEEK_SET) < 0) return fail(last_os_text());
    Bytes answer;
    std::uint64_t wanted = args.length;
    // Nothing is reserved from `length`: a large length on a small file must cost nothing.
    while (wanted > 0) {
        std::size_t used = answer.size();
        std::size_t room = static_cast<std::size_t>(
            std::min<std::uint64_t>(wanted, std::max<std::size_t>(64 * 1024, used)));
        answer.resize(used + room);
        auto n = read_some(file.fd.get(), answer.data() + used, room);
        if (!n) return fail(n.error());
        answer.resize(used + *n);
        if (*n == 0) break;
        wanted -= *n;
    }
    return answer;
}

Status allow_video(AssetScope& scope, const PathArgs& args) {
    struct stat info {};
    if (args.path.find('\0') != std::string::npos || ::stat(args.path.c_str(), &info) != 0 ||
        S_ISDIR(info.st_mode)) {
        return fail(fmt::format("{} isn't a file", args.path));
    }
    return scope.allow_file(args.path);
}

}  // namespace ombrix::files
