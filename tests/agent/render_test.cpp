/*
 * Pins the plain text form of JSON values, line by line: nested values are indented by two spaces,
 * and the first entry of a list item shares the line of its dash. Keys come out sorted, whatever
 * their order in the input.
 */
#include <gtest/gtest.h>

#include "src/agent/bridge/render.hpp"

namespace ombrix::agent::bridge {
namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;

TEST(RenderValueLines, WindowListExample) {
    json result = json::parse(R"({"windows": [
        {"id": "1a2b3c4d", "focused": true, "lastFocusedAt": 1700000000000,
         "dashboard": {"id": "d1", "name": "Main"}, "source": "Q12.wpilog"},
        {"id": "5e6f7a8b", "focused": false, "lastFocusedAt": null, "dashboard": null, "source": null}]})");
    EXPECT_EQ(render_value_lines(result),
              (Lines{"windows:", "  - dashboard:", "      id: d1", "      name: Main", "    focused: true",
                     "    id: 1a2b3c4d", "    lastFocusedAt: 1700000000000", "    source: Q12.wpilog",
                     "  - dashboard: null", "    focused: false", "    id: 5e6f7a8b", "    lastFocusedAt: null",
                     "    source: null"}));
}

TEST(RenderValueLines, NestedArraysAndMultilineStrings) {
    json value = json::parse(R"([1, [2, 3], [], {"b": "x", "a": {}}, "two\nlines"])");
    // A list inside a list puts both dashes on one line, "- - 2", and its next item lines up below
    // as "  - 3". The newline in the string is printed as a backslash and n, so one value stays on
    // one line.
    EXPECT_EQ(render_value_lines(value), (Lines{"- 1", "- - 2", "  - 3", "- []", "- a: {}", "  b: x", "- two\\nlines"}));
}

TEST(RenderValueLines, KeysInByteOrder) {
    json value = json::parse(R"({"z": [1, {"y": true}], "A": "text", "m": null, "": 1})");
    // Capitals sort before small letters, and an empty key comes first and leaves a bare colon.
    EXPECT_EQ(render_value_lines(value), (Lines{": 1", "A: text", "m: null", "z:", "  - 1", "  - y: true"}));
}

TEST(RenderValueLines, ScalarsAreOneLine) {
    // Null and the text "null" look the same in this form, and an empty string still gives one
    // line.
    std::pair<json, std::string> cases[] = {
        {"plain", "plain"}, {42, "42"}, {json::array(), "[]"}, {json::object(), "{}"},
        {nullptr, "null"},  {"null", "null"}, {"", ""}, {1.5, "1.5"}, {false, "false"},
    };
    for (const auto& [value, line] : cases) EXPECT_EQ(render_value_lines(value), Lines{line}) << value.dump();
}

}  // namespace
}  // namespace ombrix::agent::bridge
