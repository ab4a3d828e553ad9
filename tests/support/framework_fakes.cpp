/*
 * Keeps what command code does to a window or channel, and the answer it gives, for a test to read
 * from another thread. Each fake guards its state with its own mutex and hands out copies. With a
 * credit set, sent bytes count against the channel's flow until take_all() gives them back.
 */
#include "tests/support/framework_fakes.hpp"

namespace ombrix::framework::testing {

bool FakeWindow::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void FakeWindow::close() {
    // record() takes the same non-recursive mutex, so it has to finish before the lock below.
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
    // flow() releases the mutex before the other overload takes it. Without a credit it yields
    // null, and only close() makes sends fail.
    return send(channel_id, std::move(message), flow(channel_id));
}

bool FakeChannels::send(std::uint32_t channel_id, ChannelMessage message, const std::shared_ptr<ChannelFlow>& flow) {
    std::size_t size = 0;
    if (auto* bytes = std::get_if<Bytes>(&message)) size = bytes->size();
    else if (auto* raw = std::get_if<RawJson>(&message)) size = raw->text.size();
    else size = std::get<nlohmann::json>(message).dump().size();
    const std::size_t cost = ChannelFlow::cost_of(size);
    std::lock_guard lock(m_mutex);
    // A closed sink refuses before charging the flow, and a refused charge leaves the message
    // unrecorded.
    if (!m_open || (flow && !flow->add(cost))) return false;
    if (flow) m_flows[channel_id].sent += cost;
    m_messages.emplace_back(channel_id, std::move(message));
    return true;
}

std::shared_ptr<ChannelFlow> FakeChannels::flow(std::uint32_t channel_id) {
    std::lock_guard lock(m_mutex);
    if (!m_credit) return nullptr;
    auto& entry = m_flows[channel_id];
    if (!entry.flow) {
        entry.flow = std::make_shared<ChannelFlow>(*m_credit);
        // close() ended only the flows that existed then, so one first requested later must start
        // out ended.
        if (!m_open) entry.flow->end(ChannelFlow::State::Gone);
    }
    return entry.flow;
}

void FakeChannels::close() {
    std::map<std::uint32_t, Flowing> flows;
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
        // Copied so that end() runs without the mutex held.
        flows = m_flows;
    }
    for (auto& [id, entry] : flows)
        if (entry.flow) entry.flow->end(ChannelFlow::State::Gone);
}

void FakeChannels::take_all(std::uint32_t channel_id) {
    std::shared_ptr<ChannelFlow> flow;
    std::uint64_t bytes = 0;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_flows.find(channel_id);
        if (it == m_flows.end() || !it->second.flow) return;
        flow = it->second.flow;
        // Only the part not yet returned counts: with 300 sent and 100 taken this gives 200, and a
        // repeated call gives 0.
        bytes = it->second.sent - it->second.taken;
        it->second.taken = it->second.sent;
    }
    flow->taken(bytes);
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
    // The predicate covers an answer put before the wait began as well as spurious wakeups. On
    // timeout the result is empty; an answer stays in the box for later reads.
    m_ready.wait_for(lock, timeout, [&] { return m_answer.has_value(); });
    return m_answer;
}

std::optional<Answer> AnswerBox::peek() const {
    std::lock_guard lock(m_mutex);
    return m_answer;
}

TestCall make_test_call(TestCallParts parts) {
    auto box = std::make_shared<AnswerBox>();
    // The responder shares ownership of the box, so a late answer still has a place to land after
    // the test has dropped its TestCall.
    auto responder = std::make_shared<Responder>([box](Answer answer) { box->put(std::move(answer)); });
    CommandCall call(std::move(parts.name), std::move(parts.payload), std::move(parts.headers),
                     std::move(parts.window), std::move(parts.channels), parts.app, parts.states,
                     std::move(responder));
    return {std::move(call), box};
}

}  // namespace ombrix::framework::testing
