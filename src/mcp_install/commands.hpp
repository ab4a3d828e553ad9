#pragma once
// The host commands with which the settings page lists the coding agents on PATH, registers the MCP
// server with one of them, and shows the configuration text for manual setup.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "src/mcp_install/agents.hpp"

namespace ombrix::mcp_install {

struct InstallMcpArgs {
    CodingAgent agent = CodingAgent::ClaudeCode;
};

// Reads the argument object of `install_mcp` into its record; the error is the whole text the
// page receives.
Result<InstallMcpArgs> read_install_mcp_args(const nlohmann::json& args);

// One element of the answer of `mcp_agents`.
struct SupportedAgent {
    std::string id;
    std::string name;

    static constexpr std::string_view json_name = "SupportedAgent";
    static constexpr auto json_fields() {
        return std::tuple{json::field("id", &SupportedAgent::id), json::field("name", &SupportedAgent::name)};
    }
    friend bool operator==(const SupportedAgent&, const SupportedAgent&) = default;
};

// The configuration text for the program's own executable; none when it can't be found.
std::optional<std::string> mcp_config();

// Registers the server with one agent. Blocks until the agent's program has finished.
Status install_mcp(const InstallMcpArgs& args);

// The supported agents whose command is on PATH, in table order.
std::vector<SupportedAgent> mcp_agents();

}  // namespace ombrix::mcp_install
