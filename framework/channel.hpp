#pragma once
// Channels: a page creates one with a callback and passes it as a command argument; the command gets a
// sender bound to the calling web view. Senders work from any thread, keep the order of their messages,
// and report failure once the channel has ended: its web view or page gone, a message the page could
// not take, or a page that took nothing for the take limit. A channel has a bounded number of bytes in
// flight (channel_flow.hpp): a sender on a thread of its own waits in send() while the page is behind;
// a coroutine awaits channel_room() (channel_room.hpp) and then posts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/channel_flow.hpp"

namespace ombrix::framework {

using Bytes = std::vector<std::uint8_t>;

// A complete JSON text written elsewhere. It reaches the page as it stands, so an object keeps its
// members in the order they were written rather than the sorted order of a JSON value. The sender
// vouches that the text is one valid JSON value.
struct RawJson {
    std::string text;
};

// One message: a JSON value, JSON text, or raw bytes (which the page receives as an ArrayBuffer).
using ChannelMessage = std::variant<nlohmann::json, Bytes, RawJson>;

// What a web view offers its channels. Callable from any thread.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    // Queues the message behind every message sent before it on that channel, without waiting for
    // room; answers false once the channel has ended.
    virtual bool send(std::uint32_t channel_id, ChannelMessage message) = 0;
    // The same, counted against `flow`, the flow control that flow() gave for the channel.
    virtual bool send(std::uint32_t channel_id, ChannelMessage message, const std::shared_ptr<ChannelFlow>& flow) {
        (void)flow;
        return send(channel_id, std::move(message));
    }
    // The flow control of the channel, shared by all its senders; null where the sink has none.
    virtual std::shared_ptr<ChannelFlow> flow(std::uint32_t channel_id) {
        (void)channel_id;
        return nullptr;
    }
};

class ChannelSender {
public:
    ChannelSender(std::shared_ptr<ChannelSink> sink, std::uint32_t id)
        : m_sink(std::move(sink)), m_id(id), m_flow(m_sink ? m_sink->flow(id) : nullptr) {}

    // Sends one message. Off the main thread the call first waits, at most the take limit, while the
    // page is a whole credit behind; on the main thread it never waits. Messages are written into
    // their page form on the sender's thread. False once the channel has ended.
    bool send(nlohmann::json value) const;
    bool send(Bytes bytes) const;
    bool send(RawJson text) const;
    // Queues without waiting for room: for a coroutine that awaited channel_room(), and for a stream's
    // last small message.
    bool post(ChannelMessage message) const;
    std::uint32_t id() const { return m_id; }
    // Null where the channel has no flow control.
    const std::shared_ptr<ChannelFlow>& flow() const { return m_flow; }

private:
    bool wait_and_post(ChannelMessage message) const;

    std::shared_ptr<ChannelSink> m_sink;
    std::uint32_t m_id;
    std::shared_ptr<ChannelFlow> m_flow;
};

// The page writes a channel argument as the text "__CHANNEL__:<id>"; answers the id, or none when the
// value is not such a text.
std::optional<std::uint32_t> channel_id_of(const nlohmann::json& value);

}  // namespace ombrix::framework
