#pragma once
// The MCP roles of the command line. Their bodies belong to the MCP server and its installer.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace ombrix::app::front {

// Serves the MCP server on standard input and output until the client leaves. Runs on a
// multi-threaded runtime that the caller starts and shuts down around it.
boost::asio::awaitable<Status> run_mcp_server(std::string version);

// Registers the MCP server with the coding agents found on PATH; answers the exit code. Runs on the
// caller's thread without a runtime.
int install_mcp_servers();

}  // namespace ombrix::app::front
