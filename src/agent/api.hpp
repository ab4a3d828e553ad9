#pragma once
// The agent API description: the commands that outside coding agents may run in a window. The
// program's own description comes taken apart from the build, so its command list costs nothing to
// read and a command's schemas are parsed only when something reads them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ombrix::agent {

// A command's input and output schema: given as values, or as JSON text that is parsed the first time
// either is read (threads that read meanwhile wait for that one parse).
class CommandSchemas;

struct Command {
    std::string name;
    std::string description;
    bool bridge = false;
    bool capture = false;
    std::shared_ptr<const CommandSchemas> schemas;

    // An object schema of the command's input.
    const nlohmann::json& input_schema() const;
    // An object schema of its result, when the command declares one.
    const std::optional<nlohmann::json>& output_schema() const;
    // The same as JSON text in the form json::write gives it; the build wrote it so, and it is not
    // parsed to be written again.
    std::optional<std::string> output_schema_text() const;
};

struct AgentApi {
    uint64_t api_version = 0;
    std::string instructions;
    std::vector<Command> commands;

    // The first command whose name equals `name` byte for byte.
    const Command* find(std::string_view name) const;
};

// Parses an agent API description from its text.
Result<AgentApi> load_agent_api(std::string_view text);

// The process's one description, made from the build's parts on first use; every thread that asks
// meanwhile waits for it.
const AgentApi& agent_api();

// A command's name split at its first "_" into group and action; a name without "_" is both.
std::pair<std::string_view, std::string_view> split_command_name(std::string_view name);

}  // namespace ombrix::agent
