#pragma once
// A raw answer made in the host's memory, written straight where the call's transport takes it: into a
// memory file where the page receives those as they are, so that nothing copies the bytes again on
// their way; into plain bytes elsewhere. Free of GTK, like the rest of the command interface.

#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"
#include "framework/invoke.hpp"

namespace ombrix::framework {

class AnswerBuffer {
public:
    // A buffer for the raw answer of `call`. On a thread of the blocking pool, a buffer that is a memory
    // file is made once the answer has room on its way to the page (RawPartSink::wait_answer_room()).
    explicit AnswerBuffer(const CommandCall& call);
    // `in_file`: the bytes go into a memory file; into plain bytes where the system refuses one.
    explicit AnswerBuffer(bool in_file);
    AnswerBuffer(AnswerBuffer&&) noexcept = default;
    AnswerBuffer& operator=(AnswerBuffer&&) noexcept = default;

    bool in_file() const { return bool(m_file); }
    std::uint64_t size() const { return m_size; }

    // Appends a copy of the bytes; false when no memory could be had for them (the buffer then keeps
    // what it held before).
    bool append(std::span<const std::uint8_t> bytes);
    bool append(std::string_view bytes) {
        return append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // Appends what `fd` holds from its current position to its end, at most `limit` bytes. `expected`
    // is how many are expected (plain bytes reserve room for them up front; 0 when unknown). Answers
    // how many were read, or the failure's text: then the buffer holds what was read before it.
    Result<std::uint64_t> read_from(int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max(),
                                    std::uint64_t expected = 0);

    // The raw answer: the memory file, sealed, or the bytes. Leaves the buffer empty.
    Answer answer();
    // The bytes themselves, read back where they went into a memory file. Leaves the buffer empty.
    Result<Bytes> take_bytes();

private:
    bool reserve_bytes(std::uint64_t size);

    UniqueFd m_file;
    std::uint64_t m_size = 0;
    Bytes m_bytes;
};

// A raw answer holding a copy of `bytes`, made as the call's transport takes it.
Answer raw_answer(const CommandCall& call, std::span<const std::uint8_t> bytes);
inline Answer raw_answer(const CommandCall& call, std::string_view bytes) {
    return raw_answer(call, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ombrix::framework
