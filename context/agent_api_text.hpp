#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace ombrix::context {

// The agent API description (agent-api.json) as compiled into the executable: UTF-8 JSON text.
std::string_view agent_api_text();

// One command of the same description, taken apart when the program was built: its fields, with its
// schemas as JSON text in the form the program's JSON writer gives (an empty output schema text: the
// command has none).
struct AgentCommandText {
    std::string_view name;
    std::string_view description;
    std::string_view input_schema;
    std::string_view output_schema;
    bool bridge = false;
    bool capture = false;
};

struct AgentApiText {
    std::uint64_t api_version = 0;
    std::string_view instructions;
    std::span<const AgentCommandText> commands;
};

// The description taken apart, from the same build step and the same data as agent_api_text(), so a
// program can read one command's schemas without reading the whole document.
const AgentApiText& agent_api_parts();

}  // namespace ombrix::context
