#pragma once
// A wake-up for one waiter that parks outside Asio's queues, a coroutine or a thread, until another
// thread wakes it or its stop is requested. Waits of this kind go wrong at two edges, which this one
// primitive takes care of for every user:
// - a wake on one thread while the waiter's context is shut down on another: a coroutine's resumption
//   is queued, and its hold on the executor released, under the wait's lock while the wait is still
//   registered with its context (PendingWaits), so the shutdown either drops the wait first or finds
//   the resumption queued and destroys it with the rest; it never finds a context half posted into;
// - a stop at the moment of a wake: the stop callback takes the wait's lock, so it is made and
//   destroyed outside that lock, and never inside its own call (a parked coroutine's goes with its
//   resumption and is destroyed on the executor).
//
//   runtime::Wake wake;
//   register_somewhere(wake);                       // a copy: the waker calls wake.wake(), any thread
//   bool woken = co_await runtime::wait(wake, stop); // wake_async.hpp; on a thread: wake.wait_until()
//
// Asio stays out of this header; the coroutine's wait is in base/runtime/wake_async.hpp.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <utility>

namespace ombrix::runtime {

namespace detail {

using WakeStopCallback = std::stop_callback<std::function<void()>>;

struct WakeState {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
    // A parked coroutine's resumption: queues it with the outcome, and with it the stop callback. Called
    // once, under the lock.
    std::move_only_function<void(bool, std::unique_ptr<WakeStopCallback>)> resume;
    std::unique_ptr<WakeStopCallback> on_stop;

    // Under the lock: hands a parked coroutine its outcome, if one is parked.
    void finish_locked(bool woken_now) {
        if (!resume) return;
        auto taken = std::exchange(resume, nullptr);
        taken(woken_now, std::move(on_stop));
    }
};

struct WakeAccess;

}  // namespace detail

// Copies share one wake-up: the waiter keeps one, the waker another. A wake-up is woken once; a waiter
// that must wait again takes a new one.
class Wake {
public:
    Wake() : m_state(std::make_shared<detail::WakeState>()) {}

    // Wakes the waiter, now or as soon as it waits; later calls change nothing. Any thread. It never
    // waits for the waiter: it only queues a coroutine's resumption or signals a thread, so it may be
    // called under the waker's own lock, as long as the waiter's stop callback never takes that lock.
    void wake() const {
        std::lock_guard lock(m_state->mutex);
        if (m_state->woken) return;
        m_state->woken = true;
        m_state->changed.notify_all();
        m_state->finish_locked(true);
    }

    bool woken() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->woken;
    }

    // Blocks the calling thread until the wake-up is woken or `stop` is requested, at most until
    // `deadline`. Answers whether it was woken.
    bool wait_until(std::stop_token stop, std::chrono::steady_clock::time_point deadline) const;

private:
    friend struct detail::WakeAccess;
    std::shared_ptr<detail::WakeState> m_state;
};

}  // namespace ombrix::runtime
