/*
 * Builds the agent API description in one of two ways: from the parts the build supplies, or from
 * a whole JSON document given as text. Both ways end in the same Command records, each sharing
 * ownership of a CommandSchemas object that answers its schema accessors. With the build's parts,
 * schema text stays unparsed until an accessor needs it, and broken text ends the process at that
 * moment. With a document, the schemas are checked while loading, and a bad one is returned as an
 * error.
 */
#include "src/agent/api.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "base/json/json.hpp"
#include "base/json/record.hpp"
#include "context/agent_api_text.hpp"

namespace ombrix::agent {

// Holds a command's schemas either as text still to be parsed or as finished values. A once_flag
// can be neither copied nor moved, so this object can't be either; copies of a Command share one
// through their pointer, and with it the parsed result.
class CommandSchemas {
public:
    // Only the name is copied. The two texts are kept as views, so their storage must outlive this
    // object.
    CommandSchemas(std::string name, std::string_view input_text, std::string_view output_text)
        : m_name(std::move(name)), m_input_text(input_text), m_output_text(output_text) {}
    CommandSchemas(nlohmann::json input, std::optional<nlohmann::json> output)
        : m_input(std::move(input)), m_output(std::move(output)) {
        // Uses up both flags, so that input() and output() return the given values. Otherwise
        // input() would parse its empty text, fail and abort.
        std::call_once(m_input_parsed, [] {});
        std::call_once(m_output_parsed, [] {});
    }

    const nlohmann::json& input() const {
        std::call_once(m_input_parsed, [this] { m_input = object_or_abort(m_input_text); });
        return m_input;
    }
    const std::optional<nlohmann::json>& output() const {
        std::call_once(m_output_parsed, [this] {
            // An empty text means that the command declares no output schema; m_output then stays
            // empty.
            if (!m_output_text.empty()) m_output = object_or_abort(m_output_text);
        });
        return m_output;
    }
    // Returns the build's text without touching the parse flag, so text that doesn't parse is not
    // noticed here. Only schemas given as values are written out anew.
    std::optional<std::string> output_text() const {
        if (!m_output_text.empty()) return std::string(m_output_text);
        if (const auto& value = output()) return json::write(*value);
        return std::nullopt;
    }

private:
    // The texts come from the build, which wrote them from the same data as the whole document; one
    // that doesn't parse is a broken build.
    nlohmann::json object_or_abort(std::string_view text) const {
        // JSON that parses but isn't an object, such as [] or 3, is refused just like a syntax
        // error.
        auto value = json::parse(text);
        if (value && value->is_object()) return std::move(*value);
        std::fprintf(stderr, "agent-api.json is invalid: the schema of %s %s\n", m_name.c_str(),
                     value ? "is not a map" : value.error().c_str());
        std::abort();
    }

    std::string m_name;
    std::string_view m_input_text;
    std::string_view m_output_text;
    // The flags and values are mutable because the const accessors fill them on first use. A value
    // may be read only after call_once on its flag has returned; that is what makes concurrent
    // first reads safe.
    mutable std::once_flag m_input_parsed;
    mutable std::once_flag m_output_parsed;
    mutable nlohmann::json m_input;
    mutable std::optional<nlohmann::json> m_output;
};

const nlohmann::json& Command::input_schema() const { return schemas->input(); }
const std::optional<nlohmann::json>& Command::output_schema() const { return schemas->output(); }
std::optional<std::string> Command::output_schema_text() const { return schemas->output_text(); }

// Searches in list order. The pointer refers into `commands`, so it is valid only until that
// vector changes or is destroyed; null means no match.
const Command* AgentApi::find(std::string_view name) const {
    for (const auto& command : commands)
        if (command.name == name) return &command;
    return nullptr;
}

namespace {

// The document's records as they are written.
struct CommandRecord {
    std::string name;
    std::string description;
    nlohmann::json input_schema;
    std::optional<nlohmann::json> output_schema;
    bool bridge = false;
    bool capture = false;

    static constexpr std::string_view json_name = "Command";
    static constexpr auto json_fields() {
        return std::tuple{json::field("name", &CommandRecord::name),
                          json::field("description", &CommandRecord::description),
                          json::field("inputSchema", &CommandRecord::input_schema),
                          json::field("outputSchema", &CommandRecord::output_schema),
                          json::field("bridge", &CommandRecord::bridge), json::field("capture", &CommandRecord::capture)};
    }
};

struct ApiRecord {
    uint64_t api_version = 0;
    std::string instructions;
    std::vector<CommandRecord> commands;

    static constexpr std::string_view json_name = "AgentApi";
    static constexpr auto json_fields() {
        return std::tuple{json::field("apiVersion", &ApiRecord::api_version),
                          json::field("instructions", &ApiRecord::instructions),
                          json::field("commands", &ApiRecord::commands)};
    }
};

AgentApi from_parts(const context::AgentApiText& parts) {
    AgentApi api{parts.api_version, std::string(parts.instructions), {}};
    api.commands.reserve(parts.commands.size());
    for (const auto& part : parts.commands) {
        std::string name(part.name);
        // The name is copied into the schemas here, before the next statement moves it into the
        // command. The values there follow the field order of Command; bridge and capture are both
        // bool, so swapping them would still compile.
        auto schemas = std::make_shared<const CommandSchemas>(name, part.input_schema, part.output_schema);
        api.commands.push_back({std::move(name), std::string(part.description), part.bridge, part.capture, std::move(schemas)});
    }
    return api;
}

}  // namespace

Result<AgentApi> load_agent_api(std::string_view text) {
    ApiRecord record = TRY(json::read<ApiRecord>(text));
    AgentApi api{record.api_version, std::move(record.instructions), {}};
    for (auto& command : record.commands) {
        // Schemas are free values to the record reader; the description needs them to be objects.
        if (!command.input_schema.is_object())
            return fail("invalid type: " + json::describe(command.input_schema) + ", expected a map");
        if (command.output_schema && !command.output_schema->is_object())
            return fail("invalid type: " + json::describe(*command.output_schema) + ", expected a map");
        // The schemas are moved out only after both checks above, whose error messages still
        // describe them.
        auto schemas = std::make_shared<const CommandSchemas>(std::move(command.input_schema), std::move(command.output_schema));
        api.commands.push_back({std::move(command.name), std::move(command.description), command.bridge, command.capture,
                                std::move(schemas)});
    }
    return api;
}

const AgentApi& agent_api() {
    // Never destroyed: ending the process needs no work on it.
    static const AgentApi& api = *new AgentApi(from_parts(context::agent_api_parts()));
    return api;
}

// "window_list" gives "window" and "list"; "a_b_c" gives "a" and "b_c". The results are views into
// the caller's string and must not outlive it.
std::pair<std::string_view, std::string_view> split_command_name(std::string_view name) {
    auto at = name.find('_');
    if (at == std::string_view::npos) return {name, name};
    return {name.substr(0, at), name.substr(at + 1)};
}

}  // namespace ombrix::agent
