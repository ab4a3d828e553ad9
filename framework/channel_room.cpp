#include "framework/channel_room.hpp"

#include <functional>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/pending_waits.hpp"

namespace ombrix::framework {

namespace asio = boost::asio;

namespace {

using StopCallback = std::stop_callback<std::function<void()>>;

// One wait for a change of the flow: room made, the channel ended, or the stop requested. Whichever
// comes first completes it; the others then find nothing to do.
template <class Handler>
struct RoomWait {
    std::mutex mutex;
    std::optional<Handler> handler;
    std::optional<ChannelFlow::WaitKey> key;
    std::unique_ptr<StopCallback> on_stop;
};

// Completes when the flow changes or `stop` is requested; the caller looks again.
auto wait_for_change(std::shared_ptr<ChannelFlow> flow, std::stop_token stop) {
    auto initiate = [](auto handler, std::shared_ptr<ChannelFlow> flow, std::stop_token stop) {
        using Handler = decltype(handler);
        using Wait = RoomWait<Handler>;
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto& pending = asio::use_service<runtime::detail::PendingWaits>(asio::query(executor, asio::execution::context));
        auto wait = std::make_shared<Wait>();
        wait->handler.emplace(std::move(handler));

        // Queues the waiter's resumption on its own executor, once; the stop callback goes there too,
        // so that it is never destroyed inside its own call.
        auto complete = [executor, &pending](const std::shared_ptr<Wait>& wait, std::optional<std::uint64_t> pending_key) {
            std::optional<Handler> taken;
            std::unique_ptr<StopCallback> on_stop;
            {
                std::lock_guard lock(wait->mutex);
                if (wait->handler) {
                    taken.emplace(std::move(*wait->handler));
                    wait->handler.reset();
                }
                on_stop = std::move(wait->on_stop);
            }
            if (!taken) return;
            asio::post(executor, [handler = std::move(*taken), on_stop = std::move(on_stop)]() mutable {
                on_stop.reset();
                std::move(handler)();
            });
            if (pending_key) pending.remove(*pending_key);
        };

        if (stop.stop_requested()) {
            complete(wait, std::nullopt);
            return;
        }
        // Shutting the waiter's context down drops the wait unrun.
        const auto pending_key = pending.add([weak = std::weak_ptr(wait), flow] {
            if (auto wait = weak.lock()) {
                std::optional<Handler> dropped;
                std::unique_ptr<StopCallback> on_stop;
                std::optional<ChannelFlow::WaitKey> key;
                {
                    std::lock_guard lock(wait->mutex);
                    if (wait->handler) {
                        dropped.emplace(std::move(*wait->handler));
                        wait->handler.reset();
                    }
                    on_stop = std::move(wait->on_stop);
                    key = wait->key;
                }
                if (key) flow->cancel_wait(*key);
            }
        });
        if (!pending_key) return;
        auto key = flow->on_room([wait, complete, pending_key] { complete(wait, pending_key); });
        if (!key) {
            // Room, or the end, came already.
            complete(wait, pending_key);
            return;
        }
        {
            std::lock_guard lock(wait->mutex);
            wait->key = key;
        }
        if (stop.stop_possible()) {
            auto on_stop = std::make_unique<StopCallback>(
                stop, std::function<void()>([weak = std::weak_ptr(wait), flow, complete, pending_key, key] {
                    auto wait = weak.lock();
                    if (!wait) return;
                    // Only the one that removes the wait from the flow completes it.
                    if (flow->cancel_wait(*key)) complete(wait, pending_key);
                }));
            {
                std::lock_guard lock(wait->mutex);
                if (wait->handler) wait->on_stop = std::move(on_stop);
            }
            // A wait completed meanwhile has no use for the callback: it goes here, outside the lock
            // (its destructor waits for a call of it that may be taking that lock).
            on_stop.reset();
        }
    };
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable, std::move(flow),
                                                                         std::move(stop));
}

}  // namespace

asio::awaitable<bool> channel_room(std::shared_ptr<ChannelFlow> flow, std::stop_token stop) {
    if (!flow) co_return !stop.stop_requested();
    for (;;) {
        if (stop.stop_requested() || !flow->open()) co_return false;
        if (flow->has_room()) co_return true;
        co_await wait_for_change(flow, stop);
    }
}

}  // namespace ombrix::framework
