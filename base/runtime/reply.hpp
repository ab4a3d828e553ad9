#pragma once
// A one-shot reply slot: a sender that answers once and a receiver that awaits the answer.
// The receiver learns when the sender was dropped without answering. While a receiver waits, only
// the sender keeps the slot alive, so a waiting coroutine and its slot never keep each other alive;
// shutting the receiver's context down destroys the wait, as it does every other pending operation.

#include <functional>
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

template <class T>
class ReplyReceiver;

namespace detail {
template <class T>
struct ReplyState {
    using Waiter = std::move_only_function<void(boost::system::error_code, std::optional<T>)>;
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    Waiter waiter;
};
}  // namespace detail

template <class T>
class ReplySender {
public:
    ReplySender() = default;
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept {
        if (this != &other) {
            close();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    // Dropping an unused sender tells the receiver that no answer will come.
    ~ReplySender() { close(); }

    // Answers once. False when the receiver is already gone (dropped, or its wait cancelled),
    // or when this sender has answered before; the value is then dropped.
    bool send(T value) {
        auto state = std::move(m_state);
        if (!state) return false;
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) return false;
        if (!state->waiter) {
            state->value.emplace(std::move(value));
            return true;
        }
        // The waiter only queues the receiver's resumption, so it is called under the lock: a
        // receiver context shutting down meanwhile either drops the wait first or finds it queued.
        std::exchange(state->waiter, nullptr)({}, std::optional<T>(std::move(value)));
        return true;
    }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_slot();
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : m_state(std::move(state)) {}

    void close() {
        auto state = std::move(m_state);
        if (!state) return;
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        if (state->waiter) std::exchange(state->waiter, nullptr)({}, std::nullopt);
    }

    std::shared_ptr<detail::ReplyState<T>> m_state;
};

template <class T>
class ReplyReceiver {
public:
    ReplyReceiver() = default;
    ReplyReceiver(ReplyReceiver&&) noexcept = default;
    ReplyReceiver& operator=(ReplyReceiver&& other) noexcept {
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~ReplyReceiver() { drop(); }

    // Waits for the answer, once: completes on the handler's executor with (error_code, value),
    // the value empty when the sender was dropped without answering. A cancelled wait completes with
    // operation_aborted; the sender's answer is then refused. The receiver is used up by the call.
    template <class Token>
    auto async_receive(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code, std::optional<T>)>(
            [state = std::move(m_state)](auto handler) mutable { start_wait(std::move(state), std::move(handler)); },
            token);
    }

    // co_await receiver.receive(): the answer, or nothing when the sender is gone.
    boost::asio::awaitable<std::optional<T>> receive() { return async_receive(boost::asio::use_awaitable); }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplyReceiver<U>> reply_slot();
    explicit ReplyReceiver(std::shared_ptr<detail::ReplyState<T>> state) : m_state(std::move(state)) {}

    void drop() {
        if (auto state = std::move(m_state)) {
            std::lock_guard lock(state->mutex);
            state->receiver_gone = true;
        }
    }

    template <class Handler>
    static void start_wait(std::shared_ptr<detail::ReplyState<T>> state, Handler handler) {
        namespace asio = boost::asio;
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // Wakes the receiver on its own executor, never inside the sender's call.
        auto wake = [executor](Handler handler, boost::system::error_code ec, std::optional<T> value) {
            asio::post(executor, [handler = std::move(handler), ec, value = std::move(value)]() mutable {
                std::move(handler)(ec, std::move(value));
            });
        };
        if (!state) {
            // A receiver that was already used (or moved from) has no answer to wait for.
            wake(std::move(handler), asio::error::bad_descriptor, std::nullopt);
            return;
        }
        auto& pending = asio::use_service<detail::PendingWaits>(asio::query(executor, asio::execution::context));
        std::optional<T> value;
        {
            std::lock_guard lock(state->mutex);
            if (!state->value && !state->sender_gone) {
                // Shutting the receiver's context down drops the wait; the sender is then refused.
                const auto key = pending.add([weak = std::weak_ptr(state)] {
                    if (auto state = weak.lock()) {
                        typename detail::ReplyState<T>::Waiter dropped;
                        std::lock_guard lock(state->mutex);
                        dropped = std::exchange(state->waiter, nullptr);
                        state->receiver_gone = true;
                    }
                });
                if (!key) {
                    state->receiver_gone = true;
                    return;
                }
                state->waiter = [handler = std::move(handler), wake, &pending, key = *key](
                                    boost::system::error_code ec, std::optional<T> value) mutable {
                    {
                        // Posting, and releasing this wait's hold on the executor, happen while the
                        // wait is still registered: the context's shutdown then waits for the slot's
                        // lock, which the caller holds, instead of freeing the context under us.
                        auto waking = std::move(wake);
                        waking(std::move(handler), ec, std::move(value));
                    }
                    pending.remove(key);
                };
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr(state)](asio::cancellation_type) {
                        auto state = weak.lock();
                        if (!state) return;
                        std::lock_guard lock(state->mutex);
                        if (!state->waiter) return;
                        state->receiver_gone = true;
                        std::exchange(state->waiter, nullptr)(asio::error::operation_aborted, std::nullopt);
                    });
                }
                // From here on only the sender owns the state.
                return;
            }
            value = std::exchange(state->value, std::nullopt);
        }
        wake(std::move(handler), {}, std::move(value));
    }

    std::shared_ptr<detail::ReplyState<T>> m_state;
};

// A connected sender and receiver.
template <class T>
std::pair<ReplySender<T>, ReplyReceiver<T>> reply_slot() {
    auto state = std::make_shared<detail::ReplyState<T>>();
    return {ReplySender<T>(state), ReplyReceiver<T>(state)};
}

}  // namespace ombrix::runtime
