/*
 * Builds the tool listing from the agent API's commands and runs a single command by name through
 * the bridge. The listing and the call share one convention: commands without the bridge flag
 * accept an extra `window` argument, which is advertised in the schema and taken out again before
 * the call. An unknown tool name becomes an RpcFailure, while a bad `window` or a failed bridge
 * call becomes a normal result marked isError.
 */
#include "src/agent/mcp/tools.hpp"

#include "base/json/json.hpp"
#include "src/agent/api.hpp"
#include "src/agent/mcp/ordered.hpp"

namespace ombrix::agent::mcp {

namespace {

using nlohmann::json;

json text_item(std::string_view text) { return json{{"type", "text"}, {"text", std::string(text)}}; }

std::string tool_definition(const Command& command) {
    json input = command.input_schema();
    // Bridge commands get no `window`, since mcp_call_tool() runs them with the settings alone.
    if (!command.bridge && input.is_object()) {
        auto properties = input.find("properties");
        if (properties == input.end()) properties = input.emplace("properties", json::object()).first;
        // A "properties" that is not an object is left as the command wrote it, without `window`.
        if (properties->is_object()) {
            (*properties)["window"] = json{{"type", "string"}, {"description", std::string(kWindowDescription)}};
        }
    }
    OrderedObject tool;
    tool.string("name", command.name).string("description", command.description).value("inputSchema", input);
    if (auto output = command.output_schema_text()) tool.raw("outputSchema", *output);
    return tool.text();
}

}  // namespace

std::string mcp_write_tool_list() {
    std::string tools = "[";
    for (const Command& command : agent_api().commands) {
        // A size above 1 means a tool already follows the bracket, so the first gets no comma and
        // an empty command list yields "[]".
        if (tools.size() > 1) tools += ',';
        tools += tool_definition(command);
    }
    tools += ']';
    return OrderedObject().raw("tools", tools).text();
}

std::string mcp_tool_result(bridge::Reply reply) {
    json content = json::array({text_item(reply.summary)});
    OrderedObject result;
    // The reply's result goes out twice, as JSON text in content and as structuredContent.
    if (reply.result) {
        content.push_back(text_item(ombrix::json::write(*reply.result)));
        result.value("content", content).value("structuredContent", *reply.result);
    } else {
        result.value("content", content);
    }
    return result.raw("isError", "false").text();
}

std::string mcp_error_result(std::string_view text) {
    return OrderedObject().value("content", json::array({text_item(text)})).raw("isError", "true").text();
}

boost::asio::awaitable<ToolAnswer> mcp_call_tool(const bridge::BridgeSettings& settings, std::string name,
                                                 json arguments) {
    const Command* command = agent_api().find(name);
    if (!command) co_return RpcFailure{-32602, "There's no " + name + " tool"};
    if (!arguments.is_object()) arguments = json::object();

    Result<bridge::Reply> reply;
    if (command->bridge) {
        reply = co_await bridge::bridge_window_list(settings);
    } else {
        std::optional<std::string> window;
        // An absent `window` stays nullopt, but an explicit null is not a string and is refused.
        if (auto member = arguments.find("window"); member != arguments.end()) {
            if (!member->is_string()) co_return mcp_error_result("window must be a window ID string");
            window = member->get<std::string>();
            // Erased only after the copy above, because `member` points into `arguments`; the
            // command then receives just its own arguments.
            arguments.erase(member);
        }
        reply = co_await bridge::bridge_call(settings, command->name, std::move(arguments), std::move(window));
    }
    if (!reply) co_return mcp_error_result(reply.error());
    co_return mcp_tool_result(std::move(*reply));
}

}  // namespace ombrix::agent::mcp
