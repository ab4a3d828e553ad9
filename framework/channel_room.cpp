#include "framework/channel_room.hpp"

#include "base/runtime/wake_async.hpp"

namespace ombrix::framework {

boost::asio::awaitable<bool> channel_room(std::shared_ptr<ChannelFlow> flow, std::stop_token stop) {
    if (!flow) co_return !stop.stop_requested();
    for (;;) {
        if (stop.stop_requested() || !flow->open()) co_return false;
        if (flow->has_room()) co_return true;
        runtime::Wake wake;
        auto key = flow->on_room(wake);
        // Room, or the end, came already.
        if (!key) continue;
        // However the wait ends (woken, stopped, or destroyed with its context), it leaves the flow's list.
        struct Leave {
            ChannelFlow& flow;
            ChannelFlow::WaitKey key;
            ~Leave() { flow.cancel_wait(key); }
        } leave{*flow, *key};
        co_await runtime::wait(wake, stop);
    }
}

}  // namespace ombrix::framework
