/*
 * Sends a log to the page in 4 MiB parts from a second thread while the decoder is still filling
 * its buffer. expect() starts that thread, decoded() publishes how far the buffer is final, and
 * moving() has to come before the buffer is relocated. finish() stops the thread and sends the
 * remainder itself. One mutex guards the buffer pointer, the counts and the flags that both
 * threads use.
 */
#include "src/lib/answer_parts.hpp"

#include "framework/web_extension/memfd.hpp"

namespace ombrix::files {

namespace memfd = framework::memfd;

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
    // Set before the thread starts, so the sender can read it without the mutex.
    m_expected = size;
    m_sender = std::thread([this] { run(); });
}

void AnswerParts::decoded(const std::uint8_t* data, std::size_t used) {
    std::lock_guard lock(m_mutex);
    m_data = data;
    m_used = used;
    // With 9 MiB decoded and 4 MiB sent, 5 MiB wait and the sender is woken; at 7 MiB only 3 MiB
    // wait and it sleeps on.
    if (m_used - m_sent >= kPart) m_changed.notify_all();
}

void AnswerParts::moving() {
    std::unique_lock lock(m_mutex);
    // The sender copies with the mutex released, so the old buffer must outlive that copy. The
    // null pointer then holds it back until decoded() gives the new address.
    m_changed.wait(lock, [this] { return !m_busy; });
    m_data = nullptr;
}

// The sender: copies each whole part once it is final into a sealed memory file of its own and hands
// it on, on a thread beside the decoder.
void AnswerParts::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_stop || (m_data && m_used - m_sent >= kPart); });
        if (m_stop) return;
        const std::uint8_t* data = m_data;
        std::size_t offset = m_sent;
        m_busy = true;
        lock.unlock();
        bool sent = send(data + offset, offset, kPart);
        lock.lock();
        m_busy = false;
        if (sent) m_sent += kPart;
        else m_failed = m_stop = true;
        m_changed.notify_all();
    }
}

bool AnswerParts::send(const std::uint8_t* data, std::size_t offset, std::size_t length) {
    UniqueFd file(memfd::sealed_copy(data, length, "ombrix-log"));
    return file && m_sink->send(offset, std::move(file), m_expected);
}

framework::Answer AnswerParts::finish(Result<Bytes> result) {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    bool expected = m_sender.joinable();
    if (expected) m_sender.join();
    if (!result) return framework::Answer::error(std::move(result.error()));
    // A log whose size was not known beforehand, or one of a single part, goes whole.
    if (m_sent == 0 && (!expected || result->size() <= kPart)) return framework::Answer::raw(std::move(*result));
    if (m_failed) return framework::Answer::error("the page did not take the log");
    const Bytes& bytes = *result;
    // The sender has been joined, so m_sent is settled. For 10 MiB with 4 MiB sent, this sends 4
    // MiB at 4 MiB, then 2 MiB at 8 MiB.
    for (std::size_t at = m_sent; at < bytes.size(); at += kPart)
        if (!send(bytes.data() + at, at, std::min(kPart, bytes.size() - at)))
            return framework::Answer::error("the page did not take the log");
    if (!m_sink->finish()) return framework::Answer::error("the page did not take the log");
    return framework::Answer::raw_parts(bytes.size());
}

}  // namespace ombrix::files
