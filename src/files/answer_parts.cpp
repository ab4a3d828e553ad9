#include "src/files/answer_parts.hpp"

#include <algorithm>
#include <new>

#include "framework/web_extension/memfd.hpp"

namespace ombrix::files {

using common::Bytes;

namespace memfd = framework::memfd;

namespace {
constexpr const char* kNotTaken = "the page did not take the log";
}  // namespace

AnswerParts::AnswerParts(std::shared_ptr<framework::RawPartSink> sink) : m_sink(std::move(sink)) {}

AnswerParts::~AnswerParts() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_sender.joinable()) m_sender.join();
}

void AnswerParts::expect(std::uint64_t size) {
    m_expected = size;
    m_expecting = true;
    m_ring_size = std::clamp<std::uint64_t>((size + kPart - 1) / kPart, 1, kRingParts) * kPart;
    // Many logs read at once take their turns for memory; a page gone meanwhile ends the wait.
    m_lease = runtime::BudgetLease::wait(log_memory(), m_ring_size, [this] { return m_sink->receiving(); });
    if (!m_lease) {
        m_failed = true;
        return;
    }
    // The ring is written again and again, so after its first round its pages are warm; for that
    // round they are made present ahead of the decoder. A log shorter than a part touches no more of
    // it than its own bytes.
    try {
        m_ring = std::make_unique_for_overwrite<std::uint8_t[]>(m_ring_size);
    } catch (const std::bad_alloc&) {
        m_no_memory = m_failed = true;
        return;
    }
    if (size >= kPart) {
        memfd::advise_huge_pages(m_ring.get(), m_ring_size);
        m_pages = memfd::populate_ahead(m_ring.get(), m_ring_size);
    }
    m_sender = std::thread([this] { run(); });
}

// Room up to the end of the part being written, once the ring has a free place there; none once the
// page stopped taking parts.
std::span<std::uint8_t> AnswerParts::room(std::size_t wanted) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_failed || m_made < m_sent + m_ring_size; });
    if (m_failed) return {};
    std::size_t size = std::min({wanted, kPart - m_made % kPart, m_sent + m_ring_size - m_made});
    return {at(m_made), size};
}

void AnswerParts::decoded(std::size_t size) {
    std::lock_guard lock(m_mutex);
    m_made += size;
    if (m_made - m_sent >= kPart) m_changed.notify_all();
}

// The sender: copies each whole part, once it is final, into a sealed memory file of its own and hands
// it on, on a thread beside the decoder; its place in the ring is then free again.
void AnswerParts::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || m_made - m_sent >= kPart; });
        if (m_stop) return;
        std::size_t offset = m_sent;
        lock.unlock();
        bool sent = send(offset, kPart);
        lock.lock();
        if (sent) m_sent += kPart;
        else m_failed = m_stop = true;
        m_changed.notify_all();
    }
}

// The part at `offset` of the log, from its place in the ring.
bool AnswerParts::send(std::size_t offset, std::size_t length) {
    return m_sink->send(offset, std::span<const std::uint8_t>(at(offset), length), m_expected);
}

framework::Answer AnswerParts::finish(Result<Bytes> result) {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    if (m_sender.joinable()) m_sender.join();
    if (!result) return framework::Answer::error(std::move(result.error()));
    // A log whose size was not known beforehand was decoded whole, as the result.
    if (!m_expecting) return framework::Answer::raw(std::move(*result));
    if (m_no_memory) return framework::Answer::error("out of memory");
    if (m_failed) return framework::Answer::error(kNotTaken);
    // A log of a single part goes whole.
    if (m_sent == 0 && m_made <= kPart) return framework::Answer::raw(Bytes(at(0), at(0) + m_made));
    for (std::size_t offset = m_sent; offset < m_made; offset += kPart)
        if (!send(offset, std::min(kPart, m_made - offset))) return framework::Answer::error(kNotTaken);
    if (!m_sink->finish()) return framework::Answer::error(kNotTaken);
    return framework::Answer::raw_parts(m_made);
}

}  // namespace ombrix::files
