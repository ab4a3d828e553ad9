#include "src/agent/api.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/json/record.hpp"
#include "context/agent_api_text.hpp"

namespace ombrix::agent {

const Command* AgentApi::find(std::string_view name) const {
    for (const auto& command : commands)
        if (command.name == name) return &command;
    return nullptr;
}

Result<AgentApi> load_agent_api(std::string_view text) {
    AgentApi api = TRY(json::read<AgentApi>(text));
    for (const auto& command : api.commands) {
        // Schemas are free values to the record reader; the description needs them to be objects.
        if (!command.input_schema.is_object())
            return fail("invalid type: " + json::describe(command.input_schema) + ", expected a map");
        if (command.output_schema && !command.output_schema->is_object())
            return fail("invalid type: " + json::describe(*command.output_schema) + ", expected a map");
    }
    return api;
}

const AgentApi& agent_api() {
    // A function-local static is built once; threads that arrive during the build wait for it.
    static const AgentApi api = [] {
        auto loaded = load_agent_api(context::agent_api_text());
        if (!loaded) {
            std::fprintf(stderr, "agent-api.json is invalid: %s\n", loaded.error().c_str());
            std::abort();
        }
        return std::move(*loaded);
    }();
    return api;
}

std::pair<std::string_view, std::string_view> split_command_name(std::string_view name) {
    auto at = name.find('_');
    if (at == std::string_view::npos) return {name, name};
    return {name.substr(0, at), name.substr(at + 1)};
}

}  // namespace ombrix::agent
