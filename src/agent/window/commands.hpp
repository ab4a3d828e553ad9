#pragma once
// The two commands of a window's page: agent_listen makes the window an agent endpoint (again, after a
// reload), agent_respond answers one request that the page received on its channel.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/json/json.hpp"
#include "base/result.hpp"
#include "src/agent/window/handoff.hpp"
#include "src/agent/window/registry.hpp"
#include "src/agent/window/server.hpp"

namespace boost::asio {
class io_context;
}

namespace ombrix::agent::window {

// True for a command of the agent API description that windows run; the bridge answers the others
// (window_list) itself.
bool window_runs_command(std::string_view name);

// Stores the page's channel, fails the requests that waited for the previous page, and on the
// record's first successful call creates the window's socket and starts its server on io.
Status agent_listen(AgentWindows& windows, std::string_view label, std::shared_ptr<PageChannel> channel,
                    boost::asio::io_context& io, WindowCommands commands);

struct AgentRespondArgs {
    std::uint64_t id = 0;
    std::optional<json::Value> result;
    std::optional<RpcError> error;
};

// Reads the arguments key by key; a bad one fails with
// "invalid args `{key}` for command `agent_respond`: {cause}".
Result<AgentRespondArgs> read_agent_respond_args(const json::Value& payload);

// Completes the request of that id in the calling window: with the error when one is given,
// otherwise with the result or null. Anything else is ignored.
void agent_respond(AgentWindows& windows, std::string_view label, AgentRespondArgs args);

}  // namespace ombrix::agent::window
