/*
 * Holds the catalogue of agent commands to its expected content: names and order, flags, schemas
 * and instructions. The AgentApi tests read the one record that agent_api() returns, the
 * LoadAgentApi tests pass small documents of their own to load_agent_api, and one test runs the
 * full text through the loader and compares the result with the record. No test changes the
 * record, so they can run in any order. The expected lists follow catalogue order, so adding,
 * moving or renaming a command means changing kNames and whichever lists and counts below the
 * command falls under.
 */
#include <algorithm>
#include <future>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "context/agent_api_text.hpp"
#include "src/agent/api.hpp"
#include "src/agent/flags.hpp"

namespace ombrix::agent {
namespace {

using nlohmann::json;

// The order is part of the expectation, since the first test compares whole vectors. There are 61
// names, which the two output schema tests split into 9 without a schema and 52 with one.
const std::vector<std::string> kNames = {
    "window_list", "window_update", "dashboard_list", "dashboard_get", "dashboard_capture", "dashboard_record",
    "dashboard_create", "dashboard_update", "dashboard_delete", "dashboard_duplicate", "dashboard_combine",
    "pane_create", "pane_update", "pane_move", "pane_delete", "binding_create", "binding_update", "binding_delete",
    "entry_list", "computed_list", "computed_check", "computed_set", "computed_delete", "source_get",
    "source_update", "source_delete", "source_export", "timeline_get", "timeline_update", "settings_get",
    "settings_update", "account_get", "account_update", "team_get", "team_create", "team_update", "member_list",
    "member_create", "member_update", "member_delete", "invite_get", "invite_create", "invite_delete",
    "storage_get", "storage_update", "storage_delete", "run_list", "run_get", "run_update", "run_delete",
    "file_list", "file_get", "file_update", "file_delete", "robot_list", "robot_get", "robot_update",
    "robot_delete", "robot_create", "tunable_list", "tunable_update"};

// Walks the commands in catalogue order and keeps the names that pass, so callers can compare
// against an ordered list and notice a moved command as well as a missing one.
std::vector<std::string> names_where(auto predicate) {
    std::vector<std::string> names;
    for (const auto& command : agent_api().commands)
        if (predicate(command)) names.push_back(command.name);
    return names;
}

TEST(AgentApi, HoldsTheCommandsInCatalogueOrder) {
    const auto& api = agent_api();
    EXPECT_EQ(api.api_version, 2u);
    std::vector<std::string> names;
    for (const auto& command : api.commands) names.push_back(command.name);
    EXPECT_EQ(names, kNames);
    // Exactly one underscore per name: "pane_move" passes, while "pane" or "pane_move_all" would
    // fail and be printed.
    for (const auto& name : names) EXPECT_EQ(std::count(name.begin(), name.end(), '_'), 1) << name;
}

// The program reads the description from the parts the build took apart; they must say exactly what
// the whole document says.
TEST(AgentApi, ThePartsOfTheBuildSayWhatTheWholeDocumentSays) {
    auto whole = load_agent_api(context::agent_api_text());
    ASSERT_TRUE(whole) << whole.error();
    const auto& api = agent_api();
    EXPECT_EQ(api.api_version, whole->api_version);
    EXPECT_EQ(api.instructions, whole->instructions);
    // An assertion that ends the test, because the loop below indexes the second list by the size
    // of the first.
    ASSERT_EQ(api.commands.size(), whole->commands.size());
    for (size_t i = 0; i < api.commands.size(); ++i) {
        const Command& part = api.commands[i];
        const Command& expected = whole->commands[i];
        // Adds the command's name to each failure in this round of the loop, as the compared
        // values alone would not tell which command differs.
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(part.name, expected.name);
        EXPECT_EQ(part.description, expected.description);
        EXPECT_EQ(part.bridge, expected.bridge);
        EXPECT_EQ(part.capture, expected.capture);
        // Schemas are compared as JSON values, so the order in which members were written makes no
        // difference here; only the text comparison below is sensitive to it.
        EXPECT_EQ(part.input_schema(), expected.input_schema());
        EXPECT_EQ(part.output_schema(), expected.output_schema());
        // The build's text stands for what the writer would write.
        EXPECT_EQ(part.output_schema_text(),
                  expected.output_schema() ? std::optional(ombrix::json::write(*expected.output_schema())) : std::nullopt);
    }
}

TEST(AgentApi, InstructionsAreFourParagraphsOf895Characters) {
    const auto& text = agent_api().instructions;
    // size() counts bytes, so this equals the number of characters only while the text is plain
    // ASCII.
    EXPECT_EQ(text.size(), 895u);
    EXPECT_TRUE(text.starts_with("Ombrix Divude shows FRC robot logs"));
    size_t paragraphs = 1;
    // Counts the blank lines between paragraphs and starts from one, so three separators give
    // four. Searching on from at + 2 keeps a line feed from being counted in two separators.
    for (size_t at = text.find("\n\n"); at != std::string::npos; at = text.find("\n\n", at + 2)) ++paragraphs;
    EXPECT_EQ(paragraphs, 4u);
}

TEST(AgentApi, NineCommandsHaveNoOutputSchema) {
    EXPECT_EQ(names_where([](const Command& c) { return !c.output_schema(); }),
              (std::vector<std::string>{"window_update", "dashboard_delete", "computed_delete", "source_delete",
                                        "invite_delete", "storage_delete", "run_delete", "file_delete",
                                        "robot_delete"}));
    // The complement of the list above: 9 and 52 add up to the 61 names of kNames.
    EXPECT_EQ(names_where([](const Command& c) { return c.output_schema().has_value(); }).size(), 52u);
}

TEST(AgentApi, OnlyWindowListIsABridgeCommandAndTwoCommandsCapture) {
    EXPECT_EQ(names_where([](const Command& c) { return c.bridge; }), std::vector<std::string>{"window_list"});
    EXPECT_EQ(names_where([](const Command& c) { return c.capture; }),
              (std::vector<std::string>{"dashboard_capture", "dashboard_record"}));
}

TEST(AgentApi, EveryInputAndOutputSchemaIsAClosedObjectSchema) {
    for (const auto& command : agent_api().commands) {
        SCOPED_TRACE(command.name);
        // Both schemas go through the same checks by pointer; a command without an output schema
        // puts a null in the list, which the loop skips.
        for (const json* schema : {&command.input_schema(), command.output_schema() ? &*command.output_schema() : nullptr}) {
            if (!schema) continue;
            // value() with a default turns a missing member into an ordinary mismatch, whereas
            // at() below throws and ends the test there.
            EXPECT_EQ(schema->value("$schema", ""), "https://json-schema.org/draft/2020-12/schema");
            EXPECT_EQ(schema->value("type", ""), "object");
            EXPECT_TRUE(schema->at("properties").is_object());
            EXPECT_EQ(schema->at("additionalProperties"), false);
        }
        // No command may declare a property called "window". The lookup of "properties" relies on
        // the at() above, which has already thrown if the input schema lacks it.
        EXPECT_FALSE(command.input_schema()["properties"].contains("window"));
    }
}

TEST(AgentApi, SixPropertiesHaveNoFlag) {
    std::vector<std::string> without;
    for (const auto& command : agent_api().commands) {
        auto required = required_properties(command.input_schema());
        // items() goes through the members in byte order of their names, so the expected list is
        // in catalogue order first and in name order within a command.
        for (const auto& [name, property] : command.input_schema()["properties"].items())
            if (!define_property_flag(name, property, required)) without.push_back(command.name + "." + name);
    }
    EXPECT_EQ(without, (std::vector<std::string>{"dashboard_create.layout", "pane_create.widget", "pane_update.widget",
                                                 "binding_create.bindings", "run_update.details",
                                                 "tunable_update.values"}));
}

TEST(AgentApi, ListFlagsAreDashboardIdsAndConnectedFrom) {
    std::vector<std::string> lists;
    for (const auto& command : agent_api().commands) {
        auto required = required_properties(command.input_schema());
        for (const auto& [name, property] : command.input_schema()["properties"].items()) {
            auto flag = define_property_flag(name, property, required);
            // A property may have no flag at all, so the result is tested before its list mark is
            // read.
            if (flag && flag->list) {
                lists.push_back(command.name + "." + name);
                // A list flag takes its elements one kind at a time, and for both of these the
                // element is a string.
                EXPECT_EQ(flag->kind.type, ValueKind::Type::string);
            }
        }
    }
    EXPECT_EQ(lists, (std::vector<std::string>{"dashboard_combine.dashboardIds", "binding_update.connectedFrom"}));
}

TEST(AgentApi, RobotUpdateSharedIsTheConstantTrue) {
    const auto& shared = agent_api().find("robot_update")->input_schema()["properties"]["shared"];
    EXPECT_EQ(shared["type"], "boolean");
    // The type alone would also allow false; the constant narrows the property to true.
    EXPECT_EQ(shared["const"], true);
}

TEST(AgentApi, LayoutIsARecursiveDefinitionOfPanesAndSplits) {
    const auto& schema = agent_api().find("dashboard_create")->input_schema();
    // The property only points at a named definition, and the children of the second kind point
    // back at the same one, which is what lets splits nest to any depth.
    EXPECT_EQ(schema["properties"]["layout"]["$ref"], "#/$defs/__schema0");
    const auto& kinds = schema["$defs"]["__schema0"]["oneOf"];
    ASSERT_EQ(kinds.size(), 2u);
    EXPECT_EQ(kinds[1]["properties"]["children"]["items"]["$ref"], "#/$defs/__schema0");
    // A split of a single child does not fit the schema; two is the least.
    EXPECT_EQ(kinds[1]["properties"]["children"]["minItems"], 2);
    EXPECT_EQ(kinds[0]["properties"]["widget"]["oneOf"].size(), 11u);
}

TEST(AgentApi, PropertiesAreMetInByteOrderOfTheirNames) {
    std::vector<std::string> names;
    for (const auto& [name, property] : agent_api().find("pane_move")->input_schema()["properties"].items())
        names.push_back(name);
    // The JSON object keeps its members sorted by name, so code that walks the properties meets
    // them in this order and not in the order the document was written in.
    EXPECT_EQ(names, (std::vector<std::string>{"dashboardId", "paneId", "side", "targetPaneId"}));
}

TEST(AgentApi, LookupIsCaseSensitive) {
    EXPECT_NE(agent_api().find("window_list"), nullptr);
    EXPECT_EQ(agent_api().find("Window_List"), nullptr);
}

TEST(AgentApi, ThreadsAskingAtOnceGetTheSameRecord) {
    std::vector<std::future<const AgentApi*>> askers;
    // The async policy forces a thread for each asker; the default policy could put the calls off
    // until get() and run them one after another on this thread.
    for (int i = 0; i < 8; ++i) askers.push_back(std::async(std::launch::async, [] { return &agent_api(); }));
    // Equal addresses fall together in the set, so a second record built by a racing thread would
    // make its size 2.
    std::set<const AgentApi*> seen;
    for (auto& asker : askers) seen.insert(asker.get());
    EXPECT_EQ(seen.size(), 1u);
}

TEST(LoadAgentApi, ReadsNullOutputSchemaAsAbsentAndSkipsUnknownMembers) {
    // Unknown members stand at both levels, one of them with nested values, so skipping has to
    // step over whole values. The version 3 is also taken as it is: the loader does not insist on
    // 2.
    auto api = load_agent_api(R"({"extra": [1, {"x": 2}], "apiVersion": 3, "instructions": "i", "commands": [
        {"name": "a_b", "description": "d", "inputSchema": {}, "outputSchema": null, "bridge": false,
         "capture": true, "other": 1}]})");
    ASSERT_TRUE(api) << api.error();
    EXPECT_EQ(api->api_version, 3u);
    ASSERT_EQ(api->commands.size(), 1u);
    EXPECT_FALSE(api->commands[0].output_schema());
    EXPECT_TRUE(api->commands[0].capture);
}

// The messages are compared in full, position included. The column is where the reader stood when
// it noticed: column 38 in the first case is the closing brace, column 17 in the second is the
// last digit of -1, and column 30 in the fifth is the closing quote of the repeated key. The last
// case carries no position.
TEST(LoadAgentApi, RefusesDocumentsThatLackWhatItNeeds) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"apiVersion": 2, "instructions": "i"})", "missing field `commands` at line 1 column 38"},
        {R"({"apiVersion": -1, "instructions": "i", "commands": []})",
         "invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {R"({"apiVersion": 2.0, "instructions": "i", "commands": []})",
         "invalid type: floating point `2.0`, expected u64 at line 1 column 18"},
        {R"({"apiVersion": 2, "instructions": "i", "commands": [{"name": "a_b", "inputSchema": {}}]})",
         "missing field `description` at line 1 column 86"},
        {R"({"apiVersion": 2, "apiVersion": 2, "instructions": "i", "commands": []})",
         "duplicate field `apiVersion` at line 1 column 30"},
        {R"({"apiVersion": 2, "instructions": "i", "commands": [{"name": "a_b", "description": "d",
            "inputSchema": [], "bridge": false, "capture": false}]})", "invalid type: sequence, expected a map"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto api = load_agent_api(text);
        ASSERT_FALSE(api);
        EXPECT_EQ(api.error(), error);
    }
}

}  // namespace
}  // namespace ombrix::agent
