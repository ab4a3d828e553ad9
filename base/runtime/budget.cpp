/*
 * Counts units in use and grants them in order of arrival. A request that does not fit, or that
 * finds others queued, joins one list shared by callbacks and blocked threads. Units given back go
 * to the head for as long as it fits, so a large request holds up smaller ones behind it.
 * Callbacks are gathered under the mutex and run after its release, so they may call the budget
 * again.
 */
#include "base/runtime/budget.hpp"

#include <algorithm>

namespace ombrix::runtime {

Budget::~Budget() { drop_waiting(); }

std::uint64_t Budget::used() const {
    std::lock_guard lock(m_mutex);
    return m_used;
}

std::size_t Budget::waiting() const {
    std::lock_guard lock(m_mutex);
    return m_waiters.size();
}

bool Budget::try_take(std::uint64_t units) {
    std::lock_guard lock(m_mutex);
    if (!m_waiters.empty() || !fits_locked(units)) return false;
    m_used += units;
    return true;
}

void Budget::take(std::uint64_t units, std::move_only_function<void()> granted) {
    std::unique_lock lock(m_mutex);
    if (m_waiters.empty() && fits_locked(units)) {
        m_used += units;
        lock.unlock();
        granted();
        return;
    }
    m_waiters.push_back({m_next++, units, std::move(granted), nullptr});
}

bool Budget::wait_take(std::uint64_t units, const std::function<bool()>& wanted, std::chrono::milliseconds slice) {
    std::unique_lock lock(m_mutex);
    if (m_waiters.empty() && fits_locked(units)) {
        m_used += units;
        return true;
    }
    const std::uint64_t id = m_next++;
    // Shared, because granting or dropping removes the list entry while this thread still reads
    // the flags.
    auto turn = std::make_shared<Turn>();
    m_waiters.push_back({id, units, {}, turn});
    for (;;) {
        if (turn->came.wait_for(lock, slice, [&] { return turn->granted || turn->dropped; })) return turn->granted;
        // Asked without the lock: the question may take locks of its own.
        lock.unlock();
        const bool still = wanted();
        lock.lock();
        // A grant may have arrived during the question; its units are already counted, so it
        // stands even when wanted() said no.
        if (turn->granted || turn->dropped) return turn->granted;
        if (still) continue;
        std::erase_if(m_waiters, [&](const Waiter& w) { return w.id == id; });
        // If the departing waiter was the head, those behind it may fit now.
        Granted granted = grant_locked();
        lock.unlock();
        run(std::move(granted));
        return false;
    }
}

void Budget::give(std::uint64_t units) {
    Granted granted;
    {
        std::lock_guard lock(m_mutex);
        // Stops at zero rather than wrapping: giving 5 with 3 used leaves 0.
        m_used = units > m_used ? 0 : m_used - units;
        granted = grant_locked();
    }
    run(std::move(granted));
}

void Budget::drop_waiting() {
    std::list<Waiter> dropped;
    {
        std::lock_guard lock(m_mutex);
        dropped.swap(m_waiters);
        for (auto& waiter : dropped)
            if (waiter.turn) {
                // Makes the blocked wait_take return false; queued callbacks are destroyed
                // uncalled.
                waiter.turn->dropped = true;
                waiter.turn->came.notify_all();
            }
    }
    // Destroyed outside the lock: what a callback owns may use the budget as it goes.
    dropped.clear();
}

Budget::Granted Budget::grant_locked() {
    Granted granted;
    while (!m_waiters.empty() && fits_locked(m_waiters.front().units)) {
        auto& front = m_waiters.front();
        // Charged on the waiter's behalf, before it wakes or its callback runs.
        m_used += front.units;
        if (front.turn) {
            front.turn->granted = true;
            front.turn->came.notify_all();
        } else {
            granted.push_back(std::move(front.granted));
        }
        m_waiters.pop_front();
    }
    return granted;
}

void Budget::run(Granted granted) {
    for (auto& callback : granted) callback();
}

}  // namespace ombrix::runtime
