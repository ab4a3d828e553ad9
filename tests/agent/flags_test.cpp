/*
 * Checks the steps that turn a property of a command's JSON schema into a command-line flag: its
 * spelling, the kind of value it takes, whether it takes a list, and its help. The earlier tests
 * give one step small hand-written inputs. The last one runs the whole of define_property_flag,
 * mostly on schemas from the real API table, so it also relies on account_update and
 * binding_update keeping the properties it reads.
 */
#include <gtest/gtest.h>

#include "src/agent/api.hpp"
#include "src/agent/flags.hpp"

namespace ombrix::agent {
namespace {

using nlohmann::json;

TEST(ToFlagName, DashesCapitalsAndUnderscores) {
    // An ASCII capital turns into a dash and its small letter even at the start or in a run, so
    // "URL" gives "-u-r-l". A digit gets no dash of its own, and a capital outside ASCII stays as
    // it is.
    std::pair<const char*, const char*> cases[] = {
        {"dashboardId", "dashboard-id"}, {"secretAccessKey", "secret-access-key"}, {"URL", "-u-r-l"},
        {"snake_case", "snake-case"},    {"name", "name"},                         {"fooÄbar", "fooÄbar"},
        {"a2B", "a2-b"},
    };
    for (auto [property, flag] : cases) EXPECT_EQ(to_flag_name(property), flag) << property;
}

TEST(SkipNullAlternatives, LeavesOutOnlyObjectsWhoseTypeIsTheStringNull) {
    // Five alternatives go in and four come out, in order: the bare number, the type given as an
    // array and the empty object all stay.
    json schema = json::parse(R"({"anyOf": [{"type": "null"}, {"type": "string"}, 5, {"type": ["null"]}, {}]})");
    auto kept = skip_null_alternatives(schema);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(*kept[0], json::parse(R"({"type": "string"})"));
    EXPECT_EQ(*kept[1], 5);
    EXPECT_TRUE(skip_null_alternatives(json::parse(R"({"type": "string"})")).empty());
}

TEST(SchemaValueKind, EnumWinsOverTypeAndNullableSchemasResolve) {
    using T = ValueKind::Type;
    // An enum that is an array decides before the type, so one entry that isn't a string leaves
    // the schema without a kind even beside a valid type. An enum that isn't an array is passed
    // over. An anyOf resolves when a single alternative is left without null; integer beside
    // string leaves two.
    struct Case {
        const char* schema;
        std::optional<ValueKind> kind;
    } cases[] = {
        {R"({"type": "boolean"})", ValueKind{T::boolean, {}}},
        {R"({"type": "integer"})", ValueKind{T::integer, {}}},
        {R"({"type": "number"})", ValueKind{T::number, {}}},
        {R"({"type": "string", "enum": ["b", "a"]})", ValueKind{T::enumeration, {"b", "a"}}},
        {R"({"enum": []})", ValueKind{T::enumeration, {}}},
        {R"({"enum": ["a", 1], "type": "string"})", std::nullopt},
        {R"({"enum": "a", "type": "string"})", ValueKind{T::string, {}}},
        {R"({"anyOf": [{"type": "integer"}, {"type": "null"}]})", ValueKind{T::integer, {}}},
        {R"({"anyOf": [{"type": "integer"}, {"type": "string"}]})", std::nullopt},
        {R"({"type": ["string", "null"]})", std::nullopt},
        {R"({"type": "object"})", std::nullopt},
        {R"("string")", std::nullopt},
    };
    for (const auto& [schema, kind] : cases) EXPECT_EQ(schema_value_kind(json::parse(schema)), kind) << schema;
}

TEST(FlagValueSchema, ArraysGiveTheirItemsAsAList) {
    auto list = flag_value_schema(json::parse(R"({"anyOf": [{"type": "array", "items": {"type": "string"}}, {"type": "null"}]})"));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->list);
    EXPECT_EQ(list->schema, json::parse(R"({"type": "string"})"));
    // Without items there is no schema to check a value against, so the array gets no flag.
    EXPECT_FALSE(flag_value_schema(json::parse(R"({"type": "array"})")));
}

TEST(DefinePropertyFlag, NamesHelpAndValueNameComeFromTheProperty) {
    const auto& account = agent_api().find("account_update")->input_schema();
    auto display = define_property_flag("displayName", account["properties"]["displayName"], required_properties(account));
    ASSERT_TRUE(display);
    EXPECT_EQ(display->long_name, "display-name");
    EXPECT_EQ(display->value_name, "DISPLAY_NAME");
    EXPECT_EQ(display->help, "(required)");

    const auto& binding = agent_api().find("binding_update")->input_schema();
    auto color = define_property_flag("color", binding["properties"]["color"], required_properties(binding));
    ASSERT_TRUE(color);
    EXPECT_EQ(color->kind.type, ValueKind::Type::integer);
    // The help equals the description exactly, so an optional property gets no "(required)" mark.
    EXPECT_EQ(color->help, binding["properties"]["color"]["description"]);

    auto trimmed = define_property_flag("x", json::parse(R"({"type": "string", "description": "  text  "})"), {});
    EXPECT_EQ(trimmed->help, "text");
}

}  // namespace
}  // namespace ombrix::agent
