/*
 * Both MCP entry points only report kNotBuilt, one as a failed Status, the other on stderr with
 * exit code 1.
 */
#include "src/agent/mcp_hooks.hpp"

#include <cstdio>

namespace ombrix::agent {

namespace {
constexpr const char* kNotBuilt = "the MCP server is not part of this build";
}

boost::asio::awaitable<Status> run_mcp_server(std::string) { co_return fail(kNotBuilt); }

int install_mcp_servers() {
    std::fprintf(stderr, "%s\n", kNotBuilt);
    return 1;
}

}  // namespace ombrix::agent
