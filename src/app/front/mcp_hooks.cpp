/*
 * Forwards the command line's two MCP roles to the server and the installer, adding no behaviour
 * of its own.
 */
#include "src/app/front/mcp_hooks.hpp"

#include "src/agent/mcp/server.hpp"
#include "src/mcp_install/install.hpp"

namespace ombrix::app::front {

boost::asio::awaitable<Status> run_mcp_server(std::string version) {
    Status served = co_await agent::mcp::run_mcp_server(std::move(version));
    co_return served;
}

int install_mcp_servers() { return mcp_install::install_mcp_servers(); }

}  // namespace ombrix::app::front
