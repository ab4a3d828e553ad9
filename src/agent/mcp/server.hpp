#pragma once
// The MCP server on standard input and output: one session with the coding agent that started
// this program, offering the agent commands as tools.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ombrix::agent::mcp {

// The protocol versions this server speaks, oldest first. A session through `initialize` runs at
// one of the older ones; the newest is reached only by requests that carry their version.
inline constexpr std::string_view kSupportedVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                          "2026-07-28"};
inline constexpr std::string_view kNewestVersion = "2026-07-28";

// The program's MCP server handler.
struct McpHandler {
    std::string version;
};

// The server information as written in the answer to `initialize`, members in their fixed order,
// with the given protocol version.
std::string mcp_server_info_text(const McpHandler& handler, std::string_view protocol_version);

// The answer to `server/discover`, members in their fixed order.
std::string discovery_answer_text(const McpHandler& handler);

// The version that answers an `initialize` asking for `requested`.
std::string_view negotiate_version(std::string_view requested);

// Serves one session on the given descriptors until `input` ends. Fails only when no session came
// about or the service itself broke down.
boost::asio::awaitable<Status> serve_mcp(McpHandler handler, int input, int output);

// `ombrix mcp`: serve_mcp on standard input and output.
boost::asio::awaitable<Status> run_mcp_server(std::string version);

}  // namespace ombrix::agent::mcp
