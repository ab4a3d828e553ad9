#pragma once
// A log handed to the page in parts while it is still decoding: the decoder writes into a ring of a
// few parts, and each part goes out as soon as it is final, so that the page holds nearly all of the
// log when decoding ends and the host never holds the whole of it.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

#include "base/result.hpp"
#include "base/runtime/budget.hpp"
#include "framework/invoke.hpp"
#include "src/files/files.hpp"

namespace ombrix::files {

class AnswerParts : public DecodedParts {
public:
    explicit AnswerParts(std::shared_ptr<framework::RawPartSink> sink);
    ~AnswerParts() override;
    AnswerParts(const AnswerParts&) = delete;
    AnswerParts& operator=(const AnswerParts&) = delete;

    // Sizes the ring for the log and waits for its share of the memory for logs.
    void expect(std::uint64_t size) override;
    std::span<std::uint8_t> room(std::size_t wanted) override;
    void decoded(std::size_t size) override;

    // Ends the parts with the decoding's result: sends what is left and waits until the page has every
    // part. Answers the answer to give: the final size where parts went out, the bytes themselves where
    // none did (a log of one part, or one whose size was not known, whose bytes `result` holds).
    framework::Answer finish(Result<common::Bytes> result);

    static constexpr std::size_t kPart = 4u << 20;
    // The most parts the ring holds: those made and not yet handed on, and the one being written. A log
    // expected to be shorter gets a ring of its own size in parts, at least one.
    static constexpr std::size_t kRingParts = 8;

private:
    void run();
    bool send(std::size_t offset, std::size_t length);
    std::uint8_t* at(std::size_t offset) { return m_ring.get() + offset % m_ring_size; }

    std::shared_ptr<framework::RawPartSink> m_sink;
    std::uint64_t m_expected = 0;
    bool m_expecting = false;
    std::size_t m_ring_size = kPart;
    // The ring's share of the memory for logs; given back after the ring has gone.
    runtime::BudgetLease m_lease;
    std::unique_ptr<std::uint8_t[]> m_ring;
    std::jthread m_pages;  // makes the ring's pages present ahead of its first round; ends before the ring
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Offsets in the log: bytes decoded, bytes handed on (whole parts until the end).
    std::size_t m_made = 0, m_sent = 0;
    bool m_stop = false, m_failed = false, m_no_memory = false;
    std::thread m_sender;
};

}  // namespace ombrix::files
