#include "src/agent/api.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "context/agent_api_text.hpp"
#include "src/agent/json_text.hpp"

namespace ombrix::agent {

namespace {

using nlohmann::json;

// Takes the named member of a record, failing on a missing one.
Result<const json*> member(const json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end()) return fail(fmt::format("missing field `{}`", key));
    return &*it;
}

Result<std::string> string_member(const json& record, const char* key) {
    const json* value = TRY(member(record, key));
    if (!value->is_string()) return fail(fmt::format("invalid type for `{}`, expected a string", key));
    return value->get<std::string>();
}

Result<bool> bool_member(const json& record, const char* key) {
    const json* value = TRY(member(record, key));
    if (!value->is_boolean()) return fail(fmt::format("invalid type for `{}`, expected a boolean", key));
    return value->get<bool>();
}

Result<Command> read_command(const json& value) {
    if (!value.is_object()) return fail("invalid type, expected struct Command");
    Command command;
    command.name = TRY(string_member(value, "name"));
    command.description = TRY(string_member(value, "description"));
    const json* input = TRY(member(value, "inputSchema"));
    if (!input->is_object()) return fail("invalid type for `inputSchema`, expected a map");
    command.input_schema = *input;
    if (auto it = value.find("outputSchema"); it != value.end() && !it->is_null()) {
        if (!it->is_object()) return fail("invalid type for `outputSchema`, expected a map");
        command.output_schema = *it;
    }
    command.bridge = TRY(bool_member(value, "bridge"));
    command.capture = TRY(bool_member(value, "capture"));
    return command;
}

}  // namespace

const Command* AgentApi::find(std::string_view name) const {
    for (const auto& command : commands)
        if (command.name == name) return &command;
    return nullptr;
}

Result<AgentApi> load_agent_api(std::string_view text) {
    json document = TRY(parse_json_text(text));
    if (!document.is_object()) return fail("invalid type, expected struct AgentApi");
    AgentApi api;
    const json* version = TRY(member(document, "apiVersion"));
    if (!version->is_number_unsigned() && !(version->is_number_integer() && version->get<int64_t>() >= 0))
        return fail("invalid type for `apiVersion`, expected u64");
    api.api_version = version->get<uint64_t>();
    api.instructions = TRY(string_member(document, "instructions"));
    const json* commands = TRY(member(document, "commands"));
    if (!commands->is_array()) return fail("invalid type for `commands`, expected a sequence");
    api.commands.reserve(commands->size());
    for (const auto& element : *commands) api.commands.push_back(TRY(read_command(element)));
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
