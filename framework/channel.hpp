#pragma once
// Channels: a page creates one with a callback and passes it as a command argument; the command gets a
// sender bound to the calling web view. Senders work from any thread, keep the order of their messages,
// and report failure once the web view that owns the channel is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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

// What a web view offers its channels. send() is callable from any thread; it answers false once the
// view is gone, and otherwise queues the message behind every message sent before it on that channel.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    virtual bool send(std::uint32_t channel_id, ChannelMessage message) = 0;
};

class ChannelSender {
public:
    ChannelSender(std::shared_ptr<ChannelSink> sink, std::uint32_t id) : m_sink(std::move(sink)), m_id(id) {}

    bool send(nlohmann::json value) const { return m_sink && m_sink->send(m_id, std::move(value)); }
    bool send(Bytes bytes) const { return m_sink && m_sink->send(m_id, std::move(bytes)); }
    bool send(RawJson text) const { return m_sink && m_sink->send(m_id, std::move(text)); }
    std::uint32_t id() const { return m_id; }

private:
    std::shared_ptr<ChannelSink> m_sink;
    std::uint32_t m_id;
};

// The page writes a channel argument as the text "__CHANNEL__:<id>"; answers the id, or none when the
// value is not such a text.
std::optional<std::uint32_t> channel_id_of(const nlohmann::json& value);

}  // namespace ombrix::framework
