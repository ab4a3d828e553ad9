#pragma once
// The page channel of a window as the desktop framework carries it: each request goes as the JSON
// text it was written as, so its members reach the page in their written order.

#include <string>

#include "framework/channel_room.hpp"
#include "src/agent/window/handoff.hpp"

namespace ombrix::agent::window {

// The text of a send that the framework refused because the page's web view is gone.
inline constexpr std::string_view kPageGoneText = "The window's page is closed";

class FrameworkPageChannel : public PageChannel {
public:
    explicit FrameworkPageChannel(framework::ChannelSender sender) : m_sender(std::move(sender)) {}

    Status send(std::string json_text) override {
        if (m_sender.post(framework::RawJson{std::move(json_text)})) return {};
        return fail(std::string(kPageGoneText));
    }

    boost::asio::awaitable<void> room() override { co_await framework::channel_room(m_sender); }

private:
    framework::ChannelSender m_sender;
};

}  // namespace ombrix::agent::window
