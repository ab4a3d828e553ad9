/*
 * Counts the bytes sent but not yet taken, and makes senders wait once that count reaches the
 * credit. Threads in wait_room() and coroutines through on_room() share one list of waiters;
 * taken() wakes the whole list when room returns, and end() when the channel closes. Being woken
 * reserves nothing, so a waiter has to check for room again. One mutex guards the count, the
 * state, the list and the stall clock, which stops whenever the list empties.
 */
#include "framework/channel_flow.hpp"

#include <vector>

namespace ombrix::framework {

bool ChannelFlow::add(std::size_t cost) {
    // The credit is a threshold, not a cap: with 7 MiB in flight of 8, a message of 3 MiB is still
    // counted and brings the total to 10.
    std::lock_guard lock(m_mutex);
    if (m_state != State::Open) return false;
    m_in_flight += cost;
    return true;
}

void ChannelFlow::taken(std::uint64_t bytes) {
    std::unique_lock lock(m_mutex);
    // Clamped because the count is unsigned: an acknowledgement larger than what is in flight
    // gives zero instead of wrapping round to a huge value that would block every sender.
    m_in_flight -= std::min<std::uint64_t>(bytes, m_in_flight);
    // Any progress restarts the stall clock of those still waiting.
    m_watch.taken();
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
    // The list is taken whole while the lock is held, so a waiter that registers during the
    // wake-ups joins the new list and is not lost. The lock is held again on return, but the state
    // may have changed in between.
    auto waiters = std::move(m_waiters);
    m_waiters.clear();
    m_watch.idle();
    // Waking only queues a coroutine or signals a thread, but it happens outside the lock all the same,
    // and so does letting go of the waiters.
    lock.unlock();
    for (auto& waiter : waiters) waiter.wake.wake();
    waiters.clear();
    lock.lock();
}

ChannelFlow::WaitKey ChannelFlow::add_waiter_locked(runtime::Wake wake) {
    m_watch.waiting();
    WaitKey key{m_next_wait++};
    m_waiters.push_back({key.id, std::move(wake)});
    return key;
}

std::optional<ChannelFlow::Waiter> ChannelFlow::remove_waiter_locked(WaitKey key) {
    for (auto it = m_waiters.begin(); it != m_waiters.end(); ++it)
        if (it->id == key.id) {
            Waiter removed = std::move(*it);
            m_waiters.erase(it);
            if (m_waiters.empty()) m_watch.idle();
            return removed;
        }
    return std::nullopt;
}

bool ChannelFlow::wait_room(std::stop_token stop, Clock::duration limit) {
    {
        // The common case, room at once, takes nothing more.
        std::lock_guard lock(m_mutex);
        // A requested stop wins over room, here and in the loop below.
        if (has_room_locked()) return !stop.stop_requested();
        if (m_state != State::Open) return false;
    }
    runtime::Wake wake;
    std::optional<WaitKey> key;
    for (;;) {
        Clock::time_point deadline;
        // Declared outside the locked block so that the removed waiter is destroyed after the
        // mutex is released.
        std::optional<Waiter> removed;
        {
            std::unique_lock lock(m_mutex);
            const bool room = has_room_locked();
            if (room || m_state != State::Open || stop.stop_requested()) {
                if (key) removed = remove_waiter_locked(*key);
                return room && !stop.stop_requested();
            }
            // Woken, yet another sender took the room first: wait again, on a new wake-up.
            if (!key || wake.woken()) {
                wake = runtime::Wake();
                key = add_waiter_locked(wake);
            }
            // The clock restarts whenever the page takes something (taken()).
            deadline = m_watch.deadline(limit);
            if (Clock::now() >= deadline) {
                m_state = State::TooSlow;
                // This thread takes its own entry out first, so the wake-ups that follow reach
                // only the other waiters, who then find the channel ended.
                removed = remove_waiter_locked(*key);
                wake_all_locked(lock);
                return false;
            }
        }
        wake.wait_until(stop, deadline);
    }
}

std::optional<ChannelFlow::WaitKey> ChannelFlow::on_room(runtime::Wake wake) {
    std::lock_guard lock(m_mutex);
    // Checking and registering under one lock leaves no gap in which room could appear and the
    // wake-up be missed.
    if (has_room_locked() || m_state != State::Open) return std::nullopt;
    return add_waiter_locked(std::move(wake));
}

bool ChannelFlow::cancel_wait(WaitKey key) {
    // Locals are destroyed in reverse order, so declaring this before the guard lets the waiter go
    // after the unlock.
    std::optional<Waiter> removed;
    std::lock_guard lock(m_mutex);
    removed = remove_waiter_locked(key);
    return removed.has_value();
}

bool ChannelFlow::end_if_stalled(Clock::time_point now, Clock::duration limit) {
    std::unique_lock lock(m_mutex);
    // The clock runs only while someone waits, so a channel that is full but has no waiting sender
    // is not ended here.
    if (m_state != State::Open || has_room_locked() || !m_watch.expired(now, limit)) return false;
    m_state = State::TooSlow;
    wake_all_locked(lock);
    return true;
}

}  // namespace ombrix::framework
