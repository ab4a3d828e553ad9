/*
 * Keeps in memory what a command does to its window and channels, and what it answers, for a test
 * to read back. make_test_call builds the call around a responder that puts the answer in a box,
 * which the test waits on or peeks at. Readers get copies taken under the mutex.
 */
#include "framework/testing.hpp"

namespace ombrix::framework::testing {

bool FakeWindow::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void FakeWindow::close() {
    // record() locks m_mutex itself, so it must return before the lock below is taken.
    record("close");
    std::lock_guard lock(m_mutex);
    m_open = false;
}

void FakeWindow::emit(std::string event, nlohmann::json payload) {
    record("emit " + event + " " + payload.dump());
}

std::vector<std::string> FakeWindow::actions() const {
    std::lock_guard lock(m_mutex);
    return m_actions;
}

void FakeWindow::record(std::string action) {
    std::lock_guard lock(m_mutex);
    m_actions.push_back(std::move(action));
}

bool FakeChannels::send(std::uint32_t channel_id, ChannelMessage message) {
    std::lock_guard lock(m_mutex);
    // After close(), a message is refused and leaves no trace in messages().
    if (!m_open) return false;
    m_messages.emplace_back(channel_id, std::move(message));
    return true;
}

void FakeChannels::close() {
    std::lock_guard lock(m_mutex);
    m_open = false;
}

std::vector<std::pair<std::uint32_t, ChannelMessage>> FakeChannels::messages() const {
    std::lock_guard lock(m_mutex);
    return m_messages;
}

void AnswerBox::put(Answer answer) {
    {
        std::lock_guard lock(m_mutex);
        m_answer = std::move(answer);
    }
    m_ready.notify_all();
}

std::optional<Answer> AnswerBox::wait(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_mutex);
    // The predicate is checked before sleeping, so an answer put earlier returns at once; a
    // timeout yields an empty optional.
    m_ready.wait_for(lock, timeout, [&] { return m_answer.has_value(); });
    return m_answer;
}

std::optional<Answer> AnswerBox::peek() const {
    std::lock_guard lock(m_mutex);
    return m_answer;
}

TestCall make_test_call(TestCallParts parts) {
    auto box = std::make_shared<AnswerBox>();
    // The lambda shares ownership of the box, so a late answer still has somewhere to go.
    auto responder = std::make_shared<Responder>([box](Answer answer) { box->put(std::move(answer)); });
    CommandCall call(std::move(parts.name), std::move(parts.payload), std::move(parts.headers),
                     std::move(parts.window), std::move(parts.channels), parts.app, parts.states,
                     std::move(responder));
    return {std::move(call), box};
}

}  // namespace ombrix::framework::testing
