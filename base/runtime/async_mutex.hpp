#pragma once
// A mutex for coroutines: waiters are served first come, first served, and a waiter whose
// operation is cancelled, or whose grant is dropped unrun, never takes the lock away from the others.

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/pending_waits.hpp"

namespace ombrix::runtime {

namespace detail {
struct MutexCore;
}

class AsyncMutex {
public:
    // Holds the lock until destroyed or unlock() is called. An empty guard holds nothing.
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : m_core(std::move(other.m_core)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                m_core = std::move(other.m_core);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        bool owns_lock() const { return m_core != nullptr; }
        explicit operator bool() const { return owns_lock(); }
        // Passes the lock to the first waiter, or frees it.
        void unlock();

    private:
        friend class AsyncMutex;
        friend struct detail::MutexCore;
        explicit Guard(std::shared_ptr<detail::MutexCore> core) : m_core(std::move(core)) {}
        std::shared_ptr<detail::MutexCore> m_core;
    };

    AsyncMutex();
    // Waiters still queued are completed with operation_aborted. Guards may outlive the mutex.
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    // Takes the lock when it is free, without waiting and without passing anyone in the queue.
    std::optional<Guard> try_lock();

    // Waits for the lock; completes on the handler's executor with (error_code, Guard). A
    // cancelled wait completes with operation_aborted and an empty guard and leaves the queue.
    template <class Token>
    auto async_lock(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, Guard)>(
            [core = m_core](auto handler) { start_wait(core, std::move(handler)); }, token);
    }

    // co_await mutex.lock() gives the guard; a cancelled wait throws boost::system::system_error.
    boost::asio::awaitable<Guard> lock() { return async_lock(boost::asio::use_awaitable); }

private:
    struct Waiter {
        // Called once: with a holding guard when the lock is handed over, with an empty one when aborted.
        std::move_only_function<void(Guard)> complete;
        bool queued = false;
    };

    // True when the lock was taken at once; else the waiter is queued.
    static bool acquire_or_enqueue(const std::shared_ptr<detail::MutexCore>& core, const std::shared_ptr<Waiter>& waiter);
    // A queued waiter leaves the queue and completes with an empty guard.
    static void abort_waiter(const std::shared_ptr<detail::MutexCore>& core, Waiter& waiter);
    // A queued waiter leaves the queue; its completion is handed back to be destroyed unrun.
    static std::move_only_function<void(Guard)> drop_waiter(const std::shared_ptr<detail::MutexCore>& core, Waiter& waiter);
    static Guard held(std::shared_ptr<detail::MutexCore> core) { return Guard(std::move(core)); }

    template <class Handler>
    static void start_wait(const std::shared_ptr<detail::MutexCore>& core, Handler handler) {
        namespace asio = boost::asio;
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto wake = [executor](Handler handler, Guard guard) {
            // If this posted call is destroyed unrun, the guard inside it passes the lock on.
            asio::post(executor, [handler = std::move(handler), guard = std::move(guard)]() mutable {
                const auto ec = guard ? boost::system::error_code{} : asio::error::operation_aborted;
                std::move(handler)(ec, std::move(guard));
            });
        };
        auto waiter = std::make_shared<Waiter>();
        auto& pending = asio::use_service<detail::PendingWaits>(asio::query(executor, asio::execution::context));
        // Shutting the waiter's context down takes it out of the queue and destroys it.
        const auto key = pending.add([weak_core = std::weak_ptr(core), weak = std::weak_ptr(waiter)] {
            auto core = weak_core.lock();
            auto waiter = weak.lock();
            // Destroying the completion destroys the waiting coroutine with it.
            if (core && waiter) drop_waiter(core, *waiter);
        });
        if (!key) return;
        waiter->complete = [handler = std::move(handler), wake, &pending, key = *key](Guard guard) mutable {
            {
                // Posting, and releasing this wait's hold on the executor, happen while the wait is
                // still registered: a shutdown at the same time then waits for the core's lock,
                // which the caller holds, instead of freeing the context under us.
                auto waking = std::move(wake);
                waking(std::move(handler), std::move(guard));
            }
            pending.remove(key);
        };
        if (acquire_or_enqueue(core, waiter)) {
            std::exchange(waiter->complete, nullptr)(held(core));
            return;
        }
        if (slot.is_connected()) {
            slot.assign([weak_core = std::weak_ptr(core), weak = std::weak_ptr(waiter)](asio::cancellation_type) {
                auto core = weak_core.lock();
                auto waiter = weak.lock();
                if (core && waiter) abort_waiter(core, *waiter);
            });
        }
    }

    friend struct detail::MutexCore;
    std::shared_ptr<detail::MutexCore> m_core;
};

namespace detail {
struct MutexCore {
    std::mutex mutex;
    bool locked = false;
    std::list<std::shared_ptr<AsyncMutex::Waiter>> queue;

    static void release(const std::shared_ptr<MutexCore>& core);
};
}  // namespace detail

}  // namespace ombrix::runtime
