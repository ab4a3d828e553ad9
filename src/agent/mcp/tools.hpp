#pragma once
// The agent commands as MCP tools: their definitions for `tools/list`, and `tools/call` run through
// the bridge in a window of the desktop program.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/agent/bridge/bridge.hpp"

namespace ombrix::agent::mcp {

// The `window` property that every tool run in a window gets.
inline constexpr std::string_view kWindowDescription =
    "ID of the window to run this in, from window_list. Defaults to the most recently focused window.";

// A JSON-RPC error answered in place of a result.
struct RpcFailure {
    int64_t code = 0;
    std::string message;
};

// JSON text of a result, or the error that answers the request.
using ToolAnswer = std::variant<std::string, RpcFailure>;

// The result of `tools/list`: every command as a tool, in the description's order, in one page.
// The build writes it with mcp_write_tool_list() (mcp/tool_list_writer.cpp) into the program.
std::string_view mcp_list_tools();

// The same result, written from the description.
std::string mcp_write_tool_list();

// Runs the named tool with its arguments (an object; null when the request has none).
boost::asio::awaitable<ToolAnswer> mcp_call_tool(const bridge::BridgeSettings& settings, std::string name,
                                                 nlohmann::json arguments);

// A window's reply as a tool result.
std::string mcp_tool_result(bridge::Reply reply);

// A failure's text as a tool result marked as an error.
std::string mcp_error_result(std::string_view text);

}  // namespace ombrix::agent::mcp
