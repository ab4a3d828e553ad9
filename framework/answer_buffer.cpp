#include "framework/answer_buffer.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "base/folders/files.hpp"
#include "base/os_error.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "framework/web_extension/memfd.hpp"

namespace ombrix::framework {

namespace {

constexpr std::string_view kOutOfMemory = "out of memory";
// The most plain bytes grow ahead of their appends.
constexpr std::uint64_t kMostAhead = 64u << 20;

using folders::read_some;

bool in_file_for(const CommandCall& call) {
    auto parts = call.raw_parts();
    if (!parts) return false;
    return !runtime::BlockingPool::on_pool_thread() || parts->wait_answer_room();
}

}  // namespace

AnswerBuffer::AnswerBuffer(const CommandCall& call) : AnswerBuffer(in_file_for(call)) {}

AnswerBuffer::AnswerBuffer(bool in_file) {
    if (in_file) m_file = UniqueFd(memfd::create("ombrix-answer"));
}

bool AnswerBuffer::reserve_bytes(std::uint64_t size) {
    if (size <= m_bytes.capacity()) return true;
    if (size > m_bytes.max_size()) return false;
    try {
        m_bytes.reserve(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // Filling hundreds of megabytes through small pages costs more than reading them; only advice.
    if (size >= 2 * memfd::kHugePage) memfd::advise_huge_pages(m_bytes.data(), m_bytes.capacity());
    return true;
}

bool AnswerBuffer::append(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    if (!m_file) {
        // Doubling, so that many small appends cost no more than one large one.
        auto wanted = std::max<std::uint64_t>(m_size + bytes.size(),
                                              std::min<std::uint64_t>(m_bytes.capacity() * 2, m_size + kMostAhead));
        if (!reserve_bytes(wanted)) return false;
        m_bytes.insert(m_bytes.end(), bytes.begin(), bytes.end());
        m_size = m_bytes.size();
        return true;
    }
    // The file takes its pages as the writes go: giving them beforehand (fallocate) was measured no
    // faster, from 1 to 64 MiB.
    if (!memfd::write_all(m_file.get(), bytes.data(), bytes.size())) {
        // What a failed write left behind is cut off again.
        (void)::ftruncate(m_file.get(), off_t(m_size));
        (void)::lseek(m_file.get(), off_t(m_size), SEEK_SET);
        return false;
    }
    m_size += bytes.size();
    return true;
}

Result<std::uint64_t> AnswerBuffer::read_from(int fd, std::uint64_t limit, std::uint64_t expected) {
    expected = std::min(expected, limit);
    std::uint64_t done = 0;
    if (m_file) {
        // The system copies from file to file; a file system that cannot send its files this way is
        // read through a buffer.
        while (done < limit) {
            auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(limit - done, 1u << 30));
            ssize_t n = ::sendfile(m_file.get(), fd, nullptr, chunk);
            if (n > 0) {
                done += std::uint64_t(n);
                m_size += std::uint64_t(n);
                continue;
            }
            if (n == 0) return done;
            if (errno == EINTR) continue;
            if (errno != EINVAL && errno != ENOSYS) return fail(last_os_text());
            break;
        }
        std::array<std::uint8_t, 64 * 1024> buffer;
        while (done < limit) {
            auto got = TRY(read_some(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), limit - done)));
            if (got == 0) break;
            if (!append(std::span(buffer.data(), got))) return fail(last_os_text());
            done += got;
        }
        return done;
    }
    if (!reserve_bytes(m_size + expected)) return fail(std::string(kOutOfMemory));
    while (done < limit) {
        if (m_bytes.size() == m_bytes.capacity()) {
            // A small probe before growing: a file read to the size it had when opened ends here,
            // without doubling a buffer that is already full.
            std::array<std::uint8_t, 8192> probe;
            auto got = TRY(read_some(fd, probe.data(), std::min<std::uint64_t>(probe.size(), limit - done)));
            if (got == 0) break;
            if (!reserve_bytes(std::max<std::uint64_t>(m_bytes.size() * 2, 64 * 1024)))
                return fail(std::string(kOutOfMemory));
            m_bytes.insert(m_bytes.end(), probe.begin(), probe.begin() + got);
            m_size = m_bytes.size();
            done += got;
            continue;
        }
        std::size_t used = m_bytes.size();
        auto room = static_cast<std::size_t>(std::min<std::uint64_t>(m_bytes.capacity() - used, limit - done));
        m_bytes.resize(used + room);
        auto got = read_some(fd, m_bytes.data() + used, room);
        m_bytes.resize(used + (got ? *got : 0));
        m_size = m_bytes.size();
        if (!got) return fail(got.error());
        if (*got == 0) break;
        done += *got;
    }
    return done;
}

Answer AnswerBuffer::answer() {
    if (!m_file) {
        m_size = 0;
        return Answer::raw(std::move(m_bytes));
    }
    UniqueFd file = std::move(m_file);
    m_size = 0;
    if (memfd::seal(file.get())) return Answer::raw_file(std::move(file));
    // A file that cannot be sealed is not handed on: its bytes go as the other transports send them.
    Bytes bytes;
    if (!memfd::read_whole(file.get(), bytes)) return Answer::error(last_os_text());
    return Answer::raw(std::move(bytes));
}

Result<Bytes> AnswerBuffer::take_bytes() {
    m_size = 0;
    if (!m_file) return std::move(m_bytes);
    UniqueFd file = std::move(m_file);
    Bytes bytes;
    if (!memfd::read_whole(file.get(), bytes)) return fail(last_os_text());
    return bytes;
}

Answer raw_answer(const CommandCall& call, std::span<const std::uint8_t> bytes) {
    AnswerBuffer buffer(call);
    if (!buffer.append(bytes)) return Answer::error(std::string(kOutOfMemory));
    return buffer.answer();
}

}  // namespace ombrix::framework
