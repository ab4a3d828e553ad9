#pragma once
// One client connection on a window's agent socket: JSON-RPC 2.0 requests, one per line, each
// answered by one reply line before the next line is read.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/json/json.hpp"
#include "src/agent/window/handoff.hpp"
#include "src/agent/window/server.hpp"

namespace ombrix::agent::window {

inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;

inline constexpr std::string_view kNotReadyText = "The window isn't ready";
inline constexpr std::string_view kReloadedText = "The window reloaded before the command finished";

// The reply line to a request: {"jsonrpc":"2.0","id":...,"result":...} or with "error" in place of
// "result", then a line feed.
std::string jsonrpc_response(const json::Value& id, const PageReply& outcome);

// Serves the connection until the client leaves, a line is not UTF-8, or a read or write fails.
boost::asio::awaitable<void> agent_connection_loop(boost::asio::local::stream_protocol::socket socket,
                                                   std::shared_ptr<AgentWindow> window, WindowCommands commands);

}  // namespace ombrix::agent::window
