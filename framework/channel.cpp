#include "framework/channel.hpp"

#include "base/main_thread.hpp"

namespace ombrix::framework {

bool ChannelSender::post(ChannelMessage message) const {
    return m_sink && m_sink->send(m_id, std::move(message), m_flow);
}

bool ChannelSender::wait_and_post(ChannelMessage message) const {
    if (!m_sink) return false;
    // The main thread takes the page's acknowledgements: it must never wait for them.
    if (m_flow && !on_main_thread() && !m_flow->wait_room()) return false;
    return post(std::move(message));
}

bool ChannelSender::send(nlohmann::json value) const { return wait_and_post(std::move(value)); }

bool ChannelSender::send(Bytes bytes) const { return wait_and_post(std::move(bytes)); }

bool ChannelSender::send(RawJson text) const { return wait_and_post(std::move(text)); }

}  // namespace ombrix::framework
