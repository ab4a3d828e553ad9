#pragma once
// JSON text in and out for the agent: reading a whole document strictly, and the compact and pretty
// forms the agent writes. Objects are held sorted by key (nlohmann's std::map), so written objects come
// out in ascending byte order of their keys and a repeated key keeps its last value.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ombrix::agent {

// Reads one JSON value that fills the whole text (JSON white space around it allowed). A fault gives
// "{description} at line {line} column {column}".
Result<nlohmann::json> parse_json_text(std::string_view text);

// Compact JSON: no white space, only `"`, `\` and control characters escaped, UTF-8 written raw.
std::string compact_json(const nlohmann::json& value);

// Two spaces of indentation per level, one member or element per line.
std::string pretty_json(const nlohmann::json& value);

}  // namespace ombrix::agent
