#include "src/files/files.hpp"

#include <lzma.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "framework/web_extension/memfd.hpp"

namespace ombrix::files {

using common::Bytes;

namespace {

constexpr std::array<std::uint8_t, 6> kXzMagic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::size_t kReadBufferSize = 8192;
constexpr std::string_view kOutOfMemory = "out of memory";
// Robot logs decode to a few times their xz size; this bounds the memory prepared ahead of decoding.
constexpr std::size_t kPlausibleRatio = 32;

std::string decompress_failure(std::string_view cause) { return fmt::format("Couldn't decompress it: {}", cause); }

struct LzmaEnd {
    void operator()(lzma_stream* stream) const { lzma_end(stream); }
};

struct LzmaIndexEnd {
    void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};

// What the index tells of the file's first xz stream.
struct StreamShape {
    std::uint64_t decoded_size;
    std::uint64_t blocks;
};

// The shape of the file's first xz stream, read from the stream indexes at the end of the file
// without decoding anything. None when they cannot be read: a cut file, a damaged index, bytes after
// the last stream, indexes too large to be worth holding, or a file that cannot be read at any place.
std::optional<StreamShape> first_stream_shape(int fd, off_t file_size) {
    if (file_size <= 0) return std::nullopt;
    lzma_stream stream = LZMA_STREAM_INIT;
    lzma_index* index = nullptr;
    constexpr std::uint64_t kIndexMemory = 64u << 20;
    if (lzma_file_info_decoder(&stream, &index, kIndexMemory, static_cast<std::uint64_t>(file_size)) != LZMA_OK) {
        return std::nullopt;
    }
    std::unique_ptr<lzma_stream, LzmaEnd> end(&stream);
    std::array<std::uint8_t, kReadBufferSize> buffer;
    std::uint64_t position = 0;
    // The reader asks for the file's start, its end and each index: a few seeks and reads, bounded here
    // so that no answer of the library can keep it going.
    for (int round = 0; round < 1'000'000; ++round) {
        lzma_action action = LZMA_RUN;
        if (stream.avail_in == 0) {
            ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(position));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::nullopt;
            position += static_cast<std::uint64_t>(n);
            stream.next_in = buffer.data();
            stream.avail_in = static_cast<std::size_t>(n);
            if (n == 0) action = LZMA_FINISH;
        }
        lzma_ret code = lzma_code(&stream, action);
        if (code == LZMA_SEEK_NEEDED) {
            position = stream.seek_pos;
            stream.avail_in = 0;
            continue;
        }
        if (code == LZMA_STREAM_END) break;
        if (code != LZMA_OK || action == LZMA_FINISH) return std::nullopt;
    }
    if (index == nullptr) return std::nullopt;
    std::unique_ptr<lzma_index, LzmaIndexEnd> owned(index);
    lzma_index_iter iter;
    lzma_index_iter_init(&iter, index);
    if (lzma_index_iter_next(&iter, LZMA_INDEX_ITER_STREAM)) return std::nullopt;
    return StreamShape{iter.stream.uncompressed_size, iter.stream.block_count};
}

// liblzma's own buffers: where a block of a log in blocks decodes to, its dictionary, its input, tens
// of MiB each and new for every log. The first write to each small page of fresh memory costs about
// as much as decoding into it, so the large ones are asked to take huge pages (one fault for 512).
// The threaded decoder's threads free what the caller's thread allocated: malloc's free serves both.
void* lzma_allocate(void*, std::size_t count, std::size_t size) {
    constexpr std::size_t kHugePage = framework::memfd::kHugePage;
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
    if (bytes < 2 * kHugePage) return std::malloc(bytes);
    std::size_t rounded = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* data = std::aligned_alloc(kHugePage, rounded);
    if (data) framework::memfd::advise_huge_pages(data, rounded);
    return data;
}

void lzma_release(void*, void* data) { std::free(data); }

const lzma_allocator kLzmaAllocator{&lzma_allocate, &lzma_release, nullptr};

enum class Decoder { Plain, Threaded };

// Starts the decoder of one xz stream. The threaded one decodes the blocks of a log written in several
// blocks side by side, its threads held to the memory that `xz` itself allows for them; it decodes each
// block into a buffer of its own first, which for a log of one block would be a second copy of the log
// and no gain, so such a log, and one whose index cannot be read, goes through the plain decoder. No
// memory limit otherwise. Flags 0: decoding ends with the first stream and integrity checks are verified.
void start_decoder(lzma_stream& stream, Decoder decoder) {
    stream.allocator = &kLzmaAllocator;
    if (decoder == Decoder::Plain) {
        lzma_ret start = lzma_stream_decoder(&stream, std::numeric_limits<std::uint64_t>::max(), 0);
        if (start != LZMA_OK) {
            throw std::runtime_error(fmt::format("failed to start the xz decoder: {}", lzma_failure_text(start)));
        }
        return;
    }
    lzma_mt options{};
    options.flags = 0;
    options.threads = std::max<std::uint32_t>(1, lzma_cputhreads());
    options.timeout = 0;
    options.memlimit_threading = std::max<std::uint64_t>(lzma_physmem() / 4, 64u << 20);
    options.memlimit_stop = std::numeric_limits<std::uint64_t>::max();
    lzma_ret start = lzma_stream_decoder_mt(&stream, &options);
    if (start != LZMA_OK) {
        throw std::runtime_error(fmt::format("failed to start the xz decoder: {}", lzma_failure_text(start)));
    }
}

// Reads the rest of an xz file through one stream decoder, in steps. Each step writes into free space
// at the end of the answer (or into the room that parts give), and only a step that succeeds keeps
// what it wrote: that is what lets a damaged log answer everything decoded before the damage.
class XzReader {
public:
    // `left`: how many bytes of the file there are to read after the first ones; no read goes past them.
    XzReader(int fd, std::uint64_t left, const std::uint8_t* first, std::size_t first_size, LzmaCode code)
        : m_fd(fd), m_left(left), m_in_len(first_size), m_code(code) {
        std::memcpy(m_in.data(), first, first_size);
    }

    // `answer` comes empty, with its room reserved; the first `ahead` bytes of that room are made
    // present while decoding.
    Result<Bytes> run(Bytes answer, Decoder decoder, std::size_t ahead) {
        start_decoder(m_stream, decoder);
        std::unique_ptr<lzma_stream, LzmaEnd> end(&m_stream);
        // Ends, and is waited for, before the answer is grown or handed on.
        std::jthread pages = framework::memfd::populate_ahead(answer.data(), std::min(ahead, answer.capacity()));

        // `used` counts the decoded bytes; the answer's size runs ahead of it over the room that steps
        // have been given, so that each byte of that room is made part of the answer only once.
        std::size_t used = 0;
        for (;;) {
            if (used == answer.capacity()) {
                pages = {};
                answer.resize(used);
                if (!grow(answer)) {
                    if (used > 0) break;
                    return fail(decompress_failure(kOutOfMemory));
                }
            }
            // Only the room of steps is made part of the answer, so a reservation that turns out
            // larger than the log costs no more than its address space.
            std::size_t room = std::min(answer.capacity() - used, step_size(used));
            if (answer.size() < used + room) answer.resize(used + room);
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

    // Decodes into the room that `parts` give, by the same steps: the bytes are theirs, and the answer
    // holds none. Ends early when the parts cannot go on.
    Result<Bytes> run_into(DecodedParts& parts, Decoder decoder) {
        start_decoder(m_stream, decoder);
        std::unique_ptr<lzma_stream, LzmaEnd> end(&m_stream);
        std::size_t used = 0;
        for (;;) {
            auto room = parts.room(step_size(used));
            if (room.empty()) break;
            auto produced = step(room.data(), room.size());
            if (!produced) {
                if (used > 0) break;
                return fail(decompress_failure(produced.error()));
            }
            if (*produced == 0) break;
            used += *produced;
            parts.decoded(*produced);
        }
        return Bytes();
    }

private:
    // A few kilobytes at first, growing with the output, so that a damaged log loses little and a
    // large one is decoded in few calls.
    static std::size_t step_size(std::size_t used) { return std::max<std::size_t>(64 * 1024, used / 8); }

    // At least doubles the room, keeping the answer's bytes.
    static bool grow(Bytes& answer) {
        return common::reserve_bytes(answer, std::max({answer.capacity() * 2, kReadBufferSize * 8}));
    }

    // One decoding step: answers the number of bytes it produced (0 once the stream has ended), or
    // the failure's text.
    Result<std::size_t> step(std::uint8_t* out, std::size_t room) {
        if (m_ended) return 0;
        for (;;) {
            bool exhausted = false;
            if (m_in_pos == m_in_len) {
                m_in_pos = 0;
                m_in_len = TRY(common::read_some(m_fd, m_in.data(), std::min<std::uint64_t>(m_in.size(), m_left)));
                m_left -= m_in_len;
                exhausted = m_in_len == 0;
            }
            m_stream.next_in = m_in.data() + m_in_pos;
            m_stream.avail_in = m_in_len - m_in_pos;
            m_stream.next_out = out;
            m_stream.avail_out = room;
            lzma_ret code = m_code(&m_stream, exhausted ? LZMA_FINISH : LZMA_RUN);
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
    std::uint64_t m_left;
    std::array<std::uint8_t, kReadBufferSize> m_in{};
    std::size_t m_in_pos = 0;
    std::size_t m_in_len;
    LzmaCode m_code;
    bool m_ended = false;
    lzma_stream m_stream = LZMA_STREAM_INIT;
};

// Reserves room for a whole file; a size that cannot be reserved is refused instead of ending the
// process.
Status reserve(Bytes& bytes, std::uint64_t size) {
    if (size > 0 && (size > std::numeric_limits<std::size_t>::max() || !common::reserve_bytes(bytes, static_cast<std::size_t>(size))))
        return fail(std::string(kOutOfMemory));
    return {};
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

runtime::Budget& log_memory() {
    static runtime::Budget budget(kLogMemory);
    return budget;
}

Result<Bytes> read_log(const PathArgs& args, DecodedParts* parts) { return read_log_through(args, &lzma_code, parts); }

Result<Bytes> read_log_through(const PathArgs& args, LzmaCode code, DecodedParts* parts) {
    // Only a regular file is read, and no more of it than it held when opened.
    auto file = TRY(common::open_for_reading(args.path));
    const auto wanted = [&] { return !args.left.stop_requested(); };
    std::array<std::uint8_t, kReadBufferSize> first;
    std::size_t first_size = TRY(common::read_some(file.fd.get(), first.data(), std::min<std::uint64_t>(first.size(), file.size)));
    std::uint64_t left = file.size - first_size;
    if (first_size >= kXzMagic.size() && std::equal(kXzMagic.begin(), kXzMagic.end(), first.begin())) {
        // The answer is reserved at the decoded size where the file's index tells it (one byte more, so
        // that the step that meets the stream's end needs no growth), else at the file's size. An index
        // may claim more than memory holds: it is then not believed.
        Bytes answer;
        auto shape = first_stream_shape(file.fd.get(), static_cast<off_t>(file.size));
        if (!shape || shape->decoded_size >= std::numeric_limits<std::size_t>::max() ||
            !common::reserve_bytes(answer, static_cast<std::size_t>(shape->decoded_size) + 1)) {
            TRY_STATUS(reserve(answer, file.size));
            // The size is unknown, or not believed: the answer is handed on whole at the end.
            parts = nullptr;
        }
        auto decoder = shape && shape->blocks > 1 ? Decoder::Threaded : Decoder::Plain;
        // Memory is made present ahead of the decoder only as far as a log could plausibly decode, so an
        // index that claims far more than its file holds takes no memory that is never written; the
        // same bound holds for the size that the parts are told to expect.
        std::size_t ahead = static_cast<std::size_t>(file.size) * kPlausibleRatio;
        XzReader reader(file.fd.get(), left, first.data(), first_size, code);
        if (parts) {
            answer = Bytes();
            parts->expect(std::min<std::uint64_t>(shape->decoded_size, ahead));
            return reader.run_into(*parts, decoder);
        }
        // The whole answer is held here: its share of the memory for logs comes first.
        auto lease = runtime::BudgetLease::wait(log_memory(), answer.capacity(), wanted);
        if (!lease) return fail(std::string(framework::kPageLeftText));
        return reader.run(std::move(answer), decoder, ahead);
    }
    // Plain reading: the bytes of the first read, then the rest of what the file held when opened, once
    // that much of the memory for logs is this read's.
    auto lease = runtime::BudgetLease::wait(log_memory(), file.size, wanted);
    if (!lease) return fail(std::string(framework::kPageLeftText));
    framework::AnswerBuffer answer(false);
    if (!answer.append(std::span(first.data(), first_size))) return fail(std::string(kOutOfMemory));
    TRY_STATUS(answer.read_from(file.fd.get(), left, left));
    return answer.take_bytes();
}

Status read_file(const PathArgs& args, framework::AnswerBuffer& out) {
    auto file = TRY(common::open_for_reading(args.path));
    // The whole file, as far as it reached when opened.
    TRY_STATUS(out.read_from(file.fd.get(), file.size, file.size));
    return {};
}

Status read_file_range(const ReadFileRangeArgs& args, framework::AnswerBuffer& out) {
    auto file = TRY(common::open_for_reading(args.path));
    // The position is a signed number for the system: an offset of 2^63 or more becomes negative and
    // is refused by it.
    if (::lseek(file.fd.get(), static_cast<off_t>(args.offset), SEEK_SET) < 0) return fail(last_os_text());
    // Room is made for what the file held past the offset when opened, never from `length`: a large
    // length on a small file must cost nothing.
    std::uint64_t left = file.size > args.offset ? file.size - args.offset : 0;
    TRY_STATUS(out.read_from(file.fd.get(), std::min(args.length, left), left));
    return {};
}

Result<Bytes> read_file(const PathArgs& args) {
    framework::AnswerBuffer out(false);
    TRY_STATUS(read_file(args, out));
    return out.take_bytes();
}

Result<Bytes> read_file_range(const ReadFileRangeArgs& args) {
    framework::AnswerBuffer out(false);
    TRY_STATUS(read_file_range(args, out));
    return out.take_bytes();
}

Status allow_video(AssetScope& scope, const PathArgs& args) {
    struct stat info {};
    // Only a regular file can be served: a FIFO or a device would hold or flood the one who reads it.
    if (args.path.find('\0') != std::string::npos || ::stat(args.path.c_str(), &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return fail(fmt::format("{} isn't a file", args.path));
    }
    return scope.allow_file(args.path);
}

}  // namespace ombrix::files
