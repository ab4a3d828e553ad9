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
    m_expected = size;
    // One byte more than told, as for the answer, so that the step that meets the end needs no growth.
    if (size < SIZE_MAX) {
        m_room = std::make_unique<PartRoom>(static_cast<std::size_t>(size) + 1, kPart,
                                            [this](std::size_t offset, UniqueFd file) { hand_on(offset, std::move(file)); });
        // Without its range of addresses the log decodes into the answer, and parts are copied from it.
        if (!m_room->ready()) m_room.reset();
    }
    m_sender = std::thread([this] { run(); });
}

// Called on the decoding thread with each final part of the room. Waits while many parts wait, so that
// a page slower than the decoder holds back the decoder rather than piling up memory files.
void AnswerParts::hand_on(std::size_t offset, UniqueFd file) {
    constexpr std::size_t kMostWaiting = 8;
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_failed || m_stop || m_waiting.size() < kMostWaiting; });
    if (m_failed) return;
    m_waiting.emplace_back(offset, std::move(file));
    m_changed.notify_all();
}

void AnswerParts::decoded(const std::uint8_t* data, std::size_t used) {
    std::lock_guard lock(m_mutex);
    m_data = data;
    m_used = used;
    if (m_used - m_sent >= kPart) m_changed.notify_all();
}

void AnswerParts::moving() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return !m_busy; });
    m_data = nullptr;
}

// The sender: copies each whole part once it is final into a sealed memory file of its own and hands
// it on, on a thread beside the decoder.
void AnswerParts::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] {
            return m_stop || !m_waiting.empty() || (m_data && m_used - m_sent >= kPart);
        });
        if (m_stop) return;
        if (!m_waiting.empty()) {
            auto [offset, file] = std::move(m_waiting.front());
            m_waiting.pop_front();
            m_changed.notify_all();
            lock.unlock();
            bool sent = m_sink->send(offset, std::move(file), m_expected);
            lock.lock();
            if (!sent) m_failed = m_stop = true;
            m_changed.notify_all();
            continue;
        }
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
    if (m_room) return finish_room();
    // A log whose size was not known beforehand, or one of a single part, goes whole.
    if (m_sent == 0 && (!expected || result->size() <= kPart)) return framework::Answer::raw(std::move(*result));
    if (m_failed) return framework::Answer::error("the page did not take the log");
    const Bytes& bytes = *result;
    for (std::size_t at = m_sent; at < bytes.size(); at += kPart)
        if (!send(bytes.data() + at, at, std::min(kPart, bytes.size() - at)))
            return framework::Answer::error("the page did not take the log");
    if (!m_sink->finish()) return framework::Answer::error("the page did not take the log");
    return framework::Answer::raw_parts(bytes.size());
}

// Ends a log decoded into the room: the parts still waiting and the last one go, then the answer is
// the decoded size.
framework::Answer AnswerParts::finish_room() {
    constexpr std::string_view kNotTaken = "the page did not take the log";
    if (m_room->used() == 0) return framework::Answer::raw({});
    auto tail = m_room->tail();
    if (!tail) return framework::Answer::error(std::move(tail.error()));
    // Every whole part went before; the last one starts at the last part's boundary.
    if (*tail) m_waiting.emplace_back(m_room->used() / kPart * kPart, std::move(*tail));
    for (auto& [offset, file] : m_waiting) {
        if (m_failed || !m_sink->send(offset, std::move(file), m_expected)) return framework::Answer::error(std::string(kNotTaken));
    }
    m_waiting.clear();
    if (!m_sink->finish()) return framework::Answer::error(std::string(kNotTaken));
    return framework::Answer::raw_parts(m_room->used());
}

}  // namespace ombrix::files
