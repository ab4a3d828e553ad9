/*
 * Carries out the MCP commands: it reads the arguments of an install, runs it, gives the
 * configuration text and lists the agents found. The lookups share one copy of PATH, so listing
 * and installing search the same folders.
 */
#include "src/mcp_install/commands.hpp"

#include <mutex>

#include "base/json/record.hpp"
#include "src/mcp_install/install.hpp"

namespace ombrix::mcp_install {

namespace {

constexpr std::string_view kArgumentError = "invalid args `agent` for command `install_mcp`: ";

// The host commands read PATH once, at their first lookup, and keep it for the life of the process.
const std::string& path_copy() {
    // Simultaneous first calls wait until one has filled `value`; it never changes afterwards, so
    // it can be read without a lock.
    static std::once_flag once;
    static std::string value;
    std::call_once(once, [] { value = read_path_value(); });
    return value;
}

}  // namespace

Result<InstallMcpArgs> read_install_mcp_args(const nlohmann::json& args) {
    auto member = args.is_object() ? args.find("agent") : args.end();
    // Arguments that are no object get the same error as an object without the key.
    if (!args.is_object() || member == args.end()) {
        return fail(std::string(kArgumentError) + "command install_mcp missing required key agent");
    }
    auto agent = json::from_value<CodingAgent>(*member);
    if (!agent) return fail(std::string(kArgumentError) + agent.error());
    return InstallMcpArgs{*agent};
}

std::optional<std::string> mcp_config() {
    auto program = program_path();
    if (!program) return std::nullopt;
    return mcp_config_text(*program);
}

Status install_mcp(const InstallMcpArgs& args) {
    auto program = program_path();
    if (!program) return fail("The ombrix command isn't installed");
    const std::string& path_value = path_copy();
    // Looked up again at each install, as the agent may have gone since it was listed.
    auto command = find_on_path(command_name(args.agent), path_value);
    if (!command) return fail("Couldn't find " + std::string(display_name(args.agent)));
    return build_agent_install(args.agent, *command, *program, path_value);
}

std::vector<SupportedAgent> mcp_agents() {
    std::vector<SupportedAgent> found;
    for (CodingAgent agent : kCodingAgents) {
        // Cursor too is listed by its command, although its install goes through the link opener.
        if (find_on_path(command_name(agent), path_copy())) {
            found.push_back({std::string(agent_id(agent)), std::string(display_name(agent))});
        }
    }
    return found;
}

}  // namespace ombrix::mcp_install
