#pragma once
// The MCP roles of the command line. Their bodies belong to the MCP server and installer.

#include <string>

#include "base/result.hpp"

namespace ombrix::agent {

// Serves the MCP server on standard input and output until the client leaves, on a runtime of its own.
Status run_mcp_server_blocking(const std::string& version);

// Registers the MCP server with the coding agents found on PATH; answers the exit code.
int install_mcp_servers();

}  // namespace ombrix::agent
