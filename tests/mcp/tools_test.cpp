/*
 * Checks the tool list against the command descriptions, then runs single tool calls inside the
 * test process, with no server in between. Calls go through a fixture whose settings point at a
 * temporary folder, where fake windows record what reaches them, and whose launcher counts
 * attempts and starts nothing. A call ends in one of two ways: an unknown tool name gives a
 * protocol failure, while other errors come back as an ordinary tool result marked with isError.
 */
#include "src/agent/mcp/tools.hpp"

#include <gtest/gtest.h>

#include "src/agent/api.hpp"
#include "src/agent/blocking_run.hpp"
#include "tests/agent/support.hpp"

namespace ombrix::agent::mcp {
namespace {

using nlohmann::json;

// Compared as a JSON value, so the order of its two keys does not matter.
const json kWindowProperty = {{"type", "string"}, {"description", std::string(kWindowDescription)}};

// The program serves the list the build wrote; it must be the one the description gives now.
TEST(McpListTools, TheBuildsListIsTheOneTheDescriptionGives) { EXPECT_EQ(mcp_list_tools(), mcp_write_tool_list()); }

// Walks commands and tools by the same index, so a command out of place fails as surely as a
// missing one.
TEST(McpListTools, ListsEveryCommandInOrderWithTheWindowPropertyAddedWhereItRuns) {
    json tools = json::parse(std::string(mcp_list_tools()));
    ASSERT_EQ(tools.size(), 1u);
    const auto& commands = agent_api().commands;
    ASSERT_EQ(tools["tools"].size(), commands.size());
    // Pins the number of commands: adding or removing one has to be matched here.
    EXPECT_EQ(commands.size(), 61u);
    EXPECT_EQ(tools["tools"][0]["name"], "window_list");
    // The first tool's schema is the command's own, with no window property added.
    EXPECT_EQ(tools["tools"][0]["inputSchema"], commands[0].input_schema());

    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Command& command = commands[i];
        const json& tool = tools["tools"][i];
        SCOPED_TRACE(command.name);
        EXPECT_EQ(tool["name"], command.name);
        EXPECT_EQ(tool["description"], command.description);
        // The member must be absent, not null, when a command has no output schema.
        EXPECT_EQ(tool.contains("outputSchema"), command.output_schema().has_value());
        if (command.output_schema()) {
            EXPECT_EQ(tool["outputSchema"], *command.output_schema());
        }
        json expected = command.input_schema();
        // Indexing creates `properties` if the command's schema has none, so a command without
        // arguments still gets `window`. Bridge commands keep their schema unchanged.
        if (!command.bridge) expected["properties"]["window"] = kWindowProperty;
        EXPECT_EQ(tool["inputSchema"], expected);
        if (tool["inputSchema"].contains("required")) {
            // `window` has to stay optional, because a call without it goes to the default window.
            EXPECT_EQ(std::ranges::count(tool["inputSchema"]["required"], json("window")), 0);
        }
    }
    // Members are written in the order of a tool's fields, and schemas in key order.
    std::string text(mcp_list_tools());
    EXPECT_TRUE(text.starts_with(R"({"tools":[{"name":"window_list","description":)")) << text.substr(0, 80);
    auto update = text.find(R"({"name":"window_update")");
    ASSERT_NE(update, std::string::npos);
    // Each search starts at the window_update entry, so matches in earlier tools do not count. Key
    // order puts dashboardId before focus and focus before the added window property.
    auto dashboard = text.find("\"dashboardId\"", update), focus = text.find("\"focus\"", update),
         window = text.find("\"window\":{\"description\"", update);
    EXPECT_LT(dashboard, focus);
    EXPECT_LT(focus, window);
}

// Holds the settings for one test's calls. Each test gets a new fixture, so the folder starts
// empty and the launch count starts at 0.
class McpCallTool : public ::testing::Test {
protected:
    McpCallTool() {
        m_settings.folder = m_folder.path();
        m_settings.api_version = agent_api().api_version;
        // Stands in for starting the desktop program: it counts the attempt and reports failure,
        // so a test can tell that a call never tried to open a window.
        m_settings.launch = [this]() -> Status {
            ++m_launches;
            return fail("not started in tests");
        };
    }

    // Blocks until the call is done and parses a successful answer. Tests that expect a tool
    // result use std::get<json>, which throws if a protocol failure came back and so fails the
    // test.
    std::variant<json, RpcFailure> call(std::string name, json arguments) {
        auto answer = run_blocking(mcp_call_tool(m_settings, std::move(name), std::move(arguments)),
                                   console_worker_count(kMcpSessionWorkers));
        if (auto* failure = std::get_if<RpcFailure>(&answer)) return *failure;
        return json::parse(std::get<std::string>(answer));
    }

    static json text_result(std::vector<std::string> texts, bool error) {
        // Starts as an array, so an empty list of texts would give [] and not null. Callers add
        // structuredContent themselves.
        json content = json::array();
        for (auto& text : texts) content.push_back({{"type", "text"}, {"text", text}});
        return {{"content", content}, {"isError", error}};
    }

    test::TempFolder m_folder;
    bridge::BridgeSettings m_settings;
    int m_launches = 0;
};

// Tool names are matched with their case: dashboard_list exists, Dashboard_List does not.
TEST_F(McpCallTool, RefusesAnUnknownNameWithInvalidParams) {
    auto answer = call("Dashboard_List", json::object());
    ASSERT_TRUE(std::holds_alternative<RpcFailure>(answer));
    EXPECT_EQ(std::get<RpcFailure>(answer).code, -32602);
    EXPECT_EQ(std::get<RpcFailure>(answer).message, "There's no Dashboard_List tool");
}

TEST_F(McpCallTool, ListsNoWindowsWithoutStartingTheProgramAndIgnoresItsWindowArgument) {
    auto answer = call("window_list", {{"window", 7}});
    // A result is given twice: as JSON text after the summary, and as a value in
    // structuredContent.
    json expected = text_result({"0 Divude windows are open.", R"({"windows":[]})"}, false);
    expected["structuredContent"] = {{"windows", json::array()}};
    EXPECT_EQ(std::get<json>(answer), expected);
    EXPECT_EQ(m_launches, 0);
}

TEST_F(McpCallTool, AWindowArgumentThatIsNotAStringRunsNothing) {
    // An explicit null is refused like the other types; it does not count as a missing argument.
    for (json window : {json(nullptr), json(3), json(true), json::array(), json::object()}) {
        SCOPED_TRACE(window.dump());
        EXPECT_EQ(std::get<json>(call("dashboard_list", {{"window", window}})),
                  text_result({"window must be a window ID string"}, true));
    }
    EXPECT_EQ(m_launches, 0);
}

TEST_F(McpCallTool, SendsTheArgumentsWithoutWindowToTheNamedOrDefaultWindow) {
    test::FakeWindow named(m_folder.path(), "1a2b3c4d");
    // Marked as focused, which makes it the default window for calls that name none.
    test::FakeWindow other(m_folder.path(), "99999999", json{{"focused", true}});

    auto answer = std::get<json>(call("dashboard_get", {{"window", "1a2b3c4d"}, {"dashboardId", "x"}}));
    // The reply echoes the arguments, and `window` is gone from them: it chooses the window and is
    // not passed on.
    json expected = text_result({"done", R"({"args":{"dashboardId":"x"}})"}, false);
    expected["structuredContent"] = {{"args", {{"dashboardId", "x"}}}};
    EXPECT_EQ(answer, expected);
    ASSERT_EQ(named.calls().size(), 1u);
    EXPECT_EQ(named.calls()[0], json({{"name", "dashboard_get"}, {"args", {{"dashboardId", "x"}}}}));

    // No arguments at all reach the most recently focused window as {}; "Window" is not `window`.
    call("dashboard_list", nullptr);
    call("dashboard_list", {{"Window", "1a2b3c4d"}});
    // Both calls land here, although the second gives the other window's ID under the key
    // "Window".
    ASSERT_EQ(other.calls().size(), 2u);
    EXPECT_EQ(other.calls()[0]["args"], json::object());
    EXPECT_EQ(other.calls()[1]["args"], json({{"Window", "1a2b3c4d"}}));
}

TEST_F(McpCallTool, ABridgeFailureOrAReplyWithoutResultIsAToolResult) {
    // The reply to the tool call has a summary but no result, so the answer holds one text and no
    // structuredContent.
    test::FakeWindow window(m_folder.path(), "0000000a", [](const json& request) -> std::optional<std::string> {
        if (request["method"] == "info") return test::FakeWindow::result_line({{"id", "0000000a"}, {"apiVersion", 2}, {"focused", true}});
        return test::FakeWindow::result_line({{"summary", "Nothing to show."}});
    });
    EXPECT_EQ(std::get<json>(call("dashboard_list", json::object())), text_result({"Nothing to show."}, false));
    EXPECT_EQ(std::get<json>(call("dashboard_list", {{"window", "1a2b3c4d"}})),
              text_result({"There's no window with the ID 1a2b3c4d, use window_list to find open windows"}, true));
}

}  // namespace
}  // namespace ombrix::agent::mcp
