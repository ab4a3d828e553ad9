#pragma once
// Turns a command's JSON result into indented text lines for the console.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::agent::bridge {

// The lines of a value: scalars on one line, array elements as "- " items, object members as
// "key: value" or a "key:" line with the nested lines indented by two spaces.
std::vector<std::string> render_value_lines(const nlohmann::json& value);

// An array element's lines: the first as "- {}", the others as "  {}".
std::vector<std::string> render_list_item(std::vector<std::string> lines);

// One member of an object.
std::vector<std::string> render_object_entry(const std::string& key, const nlohmann::json& value);

}  // namespace ombrix::agent::bridge
