#pragma once
// The agent API description: the commands that outside coding agents may run in a window, parsed once
// per process from the document compiled into the executable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace ombrix::agent {

struct Command {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    std::optional<nlohmann::json> output_schema;
    bool bridge = false;
    bool capture = false;

    static constexpr std::string_view json_name = "Command";
    static constexpr auto json_fields() {
        return std::tuple{json::field("name", &Command::name), json::field("description", &Command::description),
                          json::field("inputSchema", &Command::input_schema),
                          json::field("outputSchema", &Command::output_schema),
                          json::field("bridge", &Command::bridge), json::field("capture", &Command::capture)};
    }
};

struct AgentApi {
    uint64_t api_version = 0;
    std::string instructions;
    std::vector<Command> commands;

    static constexpr std::string_view json_name = "AgentApi";
    static constexpr auto json_fields() {
        return std::tuple{json::field("apiVersion", &AgentApi::api_version),
                          json::field("instructions", &AgentApi::instructions),
                          json::field("commands", &AgentApi::commands)};
    }

    // The first command whose name equals `name` byte for byte.
    const Command* find(std::string_view name) const;
};

// Parses an agent API description from its text.
Result<AgentApi> load_agent_api(std::string_view text);

// The process's one description, parsed from the embedded text on first use; every thread that asks
// meanwhile waits for that one parse.
const AgentApi& agent_api();

// A command's name split at its first "_" into group and action; a name without "_" is both.
std::pair<std::string_view, std::string_view> split_command_name(std::string_view name);

}  // namespace ombrix::agent
