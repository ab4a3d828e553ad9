#include "framework/channel_flow.hpp"

#include <vector>

namespace ombrix::framework {

bool ChannelFlow::add(std::size_t cost) {
    std::lock_guard lock(m_mutex);
    if (m_state != State::Open) return false;
    m_in_flight += cost;
    return true;
}

void ChannelFlow::taken(std::uint64_t bytes) {
    std::unique_lock lock(m_mutex);
    m_in_flight -= std::min<std::uint64_t>(bytes, m_in_flight);
    // Any progress restarts the stall clock of those still waiting.
    if (m_stalled_since) m_stalled_since = Clock::now();
    if (has_room_locked()) wake_all_locked(lock);
}

void ChannelFlow::end(State why) {
    std::unique_lock lock(m_mutex);
    if (m_state != State::Open || why == State::Open) return;
    m_state = why;
    wake_all_locked(lock);
}

ChannelFlow::State ChannelFlow::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool ChannelFlow::has_room() const {
    std::lock_guard lock(m_mutex);
    return has_room_locked();
}

std::uint64_t ChannelFlow::in_flight() const {
    std::lock_guard lock(m_mutex);
    return m_in_flight;
}

void ChannelFlow::wake_all_locked(std::unique_lock<std::mutex>& lock) {
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    if (m_blocked == 0) m_stalled_since.reset();
    m_changed.notify_all();
    // The wakers only queue their waiters, but they run outside the lock all the same.
    lock.unlock();
    for (auto& waiter : waiters) waiter.wake();
    lock.lock();
}

void ChannelFlow::waiting_locked() {
    if (!m_stalled_since) m_stalled_since = Clock::now();
}

bool ChannelFlow::wait_room(std::stop_token stop, Clock::duration limit) {
    std::unique_lock lock(m_mutex);
    if (has_room_locked()) return true;
    if (m_state != State::Open) return false;
    ++m_blocked;
    waiting_locked();
    // A stop wakes the wait through the condition variable.
    std::stop_callback on_stop(stop, [this] {
        std::lock_guard lock(m_mutex);
        m_changed.notify_all();
    });
    while (!has_room_locked() && m_state == State::Open && !stop.stop_requested()) {
        // The clock restarts whenever the page takes something (taken()).
        auto deadline = *m_stalled_since + limit;
        if (Clock::now() >= deadline) {
            m_state = State::TooSlow;
            break;
        }
        m_changed.wait_until(lock, deadline);
    }
    --m_blocked;
    const bool room = has_room_locked() && !stop.stop_requested();
    if (m_state == State::TooSlow) wake_all_locked(lock);
    if (m_blocked == 0 && m_waiters.empty()) m_stalled_since.reset();
    return room;
}

std::optional<ChannelFlow::WaitKey> ChannelFlow::on_room(std::move_only_function<void()> wake) {
    std::lock_guard lock(m_mutex);
    if (has_room_locked() || m_state != State::Open) return std::nullopt;
    waiting_locked();
    WaitKey key{m_next_wait++};
    m_waiters.push_back({key.id, std::move(wake)});
    return key;
}

bool ChannelFlow::cancel_wait(WaitKey key) {
    std::move_only_function<void()> dropped;
    std::lock_guard lock(m_mutex);
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it)
        if (it->id == key.id) {
            dropped = std::move(it->wake);
            m_waiters.erase(it);
            if (m_waiters.empty() && m_blocked == 0) m_stalled_since.reset();
            return true;
        }
    return false;
}

bool ChannelFlow::end_if_stalled(Clock::time_point now, Clock::duration limit) {
    std::unique_lock lock(m_mutex);
    if (m_state != State::Open || !m_stalled_since || has_room_locked() || now - *m_stalled_since < limit) return false;
    m_state = State::TooSlow;
    wake_all_locked(lock);
    return true;
}

}  // namespace ombrix::framework
