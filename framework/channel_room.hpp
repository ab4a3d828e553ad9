#pragma once
// Waiting for room on a channel from a coroutine: a stream's task awaits this before it makes or
// reads its next message, so that it goes no faster than the page takes what it sends.

#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "framework/channel.hpp"

namespace ombrix::framework {

// True once the page has room for more on the channel (at once where the channel has no flow
// control); false once the channel has ended (its page gone, a part it could not take, or a page too
// slow for the take limit) or `stop` is requested. Resumes on the caller's executor.
boost::asio::awaitable<bool> channel_room(std::shared_ptr<ChannelFlow> flow, std::stop_token stop = {});
inline boost::asio::awaitable<bool> channel_room(const ChannelSender& sender, std::stop_token stop = {}) {
    return channel_room(sender.flow(), std::move(stop));
}

}  // namespace ombrix::framework
