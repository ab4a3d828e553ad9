#pragma once
// Registering the MCP server with every coding agent found on PATH, from the console, and the
// configuration text for agents that must be set up by hand.

#include <string>
#include <string_view>

namespace ombrix::mcp_install {

// The eight-line configuration text for manual setup, without a line feed at its end.
std::string mcp_config_text(std::string_view program_path);

// `ombrix mcp install`: registers the server with each supported agent on PATH, reports each on a
// line of its own, prints the configuration text, and answers the exit code.
int install_mcp_servers();

}  // namespace ombrix::mcp_install
