/*
 * Builds the configuration text for manual setup and runs the console installation. The
 * installation needs the program's own path before anything else, then reads PATH once and uses
 * that value both to find each agent's command and to register with it. One agent's failure
 * doesn't stop the rest; it only makes the exit code 1.
 */
#include "src/mcp_install/install.hpp"

#include <cstdio>

#include "base/json/json.hpp"
#include "src/mcp_install/agents.hpp"

namespace ombrix::mcp_install {

namespace {

// Flushed at once, so that lines sent to stdout and stderr appear in the order they were written.
void write_to(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

std::string mcp_config_text(std::string_view program_path) {
    std::string command;
    // Appends the path with its quotes and escapes, so a backslash in it can't break the JSON.
    json::write_string(command, program_path);
    return "{\n"
           "  \"mcpServers\": {\n"
           "    \"" + std::string(kServerName) + "\": {\n"
           "      \"command\": " + command + ",\n"
           "      \"args\": [\"mcp\"]\n"
           "    }\n"
           "  }\n"
           "}";
}

int install_mcp_servers() {
    auto program = program_path();
    if (!program) {
        write_to(stderr, "The ombrix command isn't installed\n");
        return 1;
    }
    std::string path_value = read_path_value();
    int code = 0;
    bool found_any = false;
    for (CodingAgent agent : kCodingAgents) {
        auto command = find_on_path(command_name(agent), path_value);
        if (!command) continue;
        found_any = true;
        std::string name(display_name(agent));
        if (auto installed = build_agent_install(agent, *command, *program, path_value); installed) {
            write_to(stdout, agent == CodingAgent::Cursor ? "Opened Cursor to add ombrix\n"
                                                          : "Added ombrix to " + name + "\n");
        } else {
            write_to(stderr, "Couldn't add ombrix to " + name + ": " + installed.error() + "\n");
            code = 1;
        }
    }
    // Finding no agent is no failure: the code stays 0 and the configuration text still follows.
    if (!found_any) {
        std::string names;
        for (CodingAgent agent : kCodingAgents) {
            if (!names.empty()) names += ", ";
            names += display_name(agent);
        }
        write_to(stdout, "Found no supported agents (" + names + ")\n");
    }
    write_to(stdout, "\nFor other agents, add this MCP server config:\n" + mcp_config_text(*program) + "\n");
    return code;
}

}  // namespace ombrix::mcp_install
