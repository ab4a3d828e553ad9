#pragma once
// A coroutine's wait on a wake-up (base/runtime/wake.hpp).

#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/pending_waits.hpp"
#include "base/runtime/wake.hpp"

namespace ombrix::runtime {

namespace detail {

struct WakeAccess {
    static const std::shared_ptr<WakeState>& state(const Wake& wake) { return wake.m_state; }

    template <class Handler>
    static void start_wait(std::shared_ptr<WakeState> state, std::stop_token stop, Handler handler) {
        namespace asio = boost::asio;
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto queue = [executor](Handler handler, bool woken, std::unique_ptr<WakeStopCallback> on_stop) {
            asio::post(executor, [handler = std::move(handler), woken, on_stop = std::move(on_stop)]() mutable {
                // On the executor, outside every lock, and never inside the callback's own call.
                on_stop.reset();
                std::move(handler)(woken);
            });
        };
        {
            // Woken or stopped already: the initiating coroutine runs in the context, which is alive.
            std::unique_lock lock(state->mutex);
            if (state->woken || stop.stop_requested()) {
                const bool woken = state->woken;
                lock.unlock();
                queue(std::move(handler), woken, nullptr);
                return;
            }
        }
        auto& pending = asio::use_service<PendingWaits>(asio::query(executor, asio::execution::context));
        // Shutting the context down drops the wait: its resumption and stop callback are destroyed
        // outside the lock.
        const auto key = pending.add([weak = std::weak_ptr(state)] {
            auto state = weak.lock();
            if (!state) return;
            std::move_only_function<void(bool, std::unique_ptr<WakeStopCallback>)> dropped;
            std::unique_ptr<WakeStopCallback> on_stop;
            std::lock_guard lock(state->mutex);
            dropped = std::exchange(state->resume, nullptr);
            on_stop = std::move(state->on_stop);
        });
        if (!key) return;
        {
            std::lock_guard lock(state->mutex);
            state->resume = [queue = std::move(queue), handler = std::move(handler), &pending, key = *key](
                                bool woken, std::unique_ptr<WakeStopCallback> on_stop) mutable {
                {
                    // Queued, and the hold on the executor released, while the wait is registered.
                    auto queuing = std::move(queue);
                    queuing(std::move(handler), woken, std::move(on_stop));
                }
                pending.remove(key);
            };
            // Woken between the look above and now.
            if (state->woken) state->finish_locked(true);
        }
        if (!stop.stop_possible()) return;
        // Made outside the lock: a stop requested meanwhile runs the callback here, which takes it.
        auto on_stop = std::make_unique<WakeStopCallback>(stop, std::function<void()>([weak = std::weak_ptr(state)] {
                                                              if (auto state = weak.lock()) {
                                                                  std::lock_guard lock(state->mutex);
                                                                  state->finish_locked(false);
                                                              }
                                                          }));
        {
            std::lock_guard lock(state->mutex);
            if (state->resume) state->on_stop = std::move(on_stop);
        }
        // A wait that ended meanwhile has no use for it: destroyed here, outside the lock, which a call
        // of it on another thread may be waiting for.
        on_stop.reset();
    }
};

}  // namespace detail

// Waits on the caller's executor until the wake-up is woken (true) or `stop` is requested (false),
// whichever comes first. Shutting the waiter's context down destroys the wait unrun. One coroutine
// waits on a wake-up at a time.
template <class Token>
auto async_wait(const Wake& wake, std::stop_token stop, Token&& token) {
    return boost::asio::async_initiate<Token, void(bool)>(
        [](auto handler, std::shared_ptr<detail::WakeState> state, std::stop_token stop) {
            detail::WakeAccess::start_wait(std::move(state), std::move(stop), std::move(handler));
        },
        token, detail::WakeAccess::state(wake), std::move(stop));
}

inline boost::asio::awaitable<bool> wait(const Wake& wake, std::stop_token stop = {}) {
    return async_wait(wake, std::move(stop), boost::asio::use_awaitable);
}

}  // namespace ombrix::runtime
