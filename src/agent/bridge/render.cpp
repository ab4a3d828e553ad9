/*
 * Flattens a JSON value into text lines by recursion: render_value_lines passes children to
 * render_list_item or render_object_entry, which put markers and indentation before lines already
 * rendered for the deeper levels.
 */
#include "src/agent/bridge/render.hpp"

#include "base/json/json.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::agent::bridge {

using nlohmann::json;

namespace {

// Empty arrays and objects count as childless, so they are written on one line like a scalar
// instead of yielding no lines.
bool has_children(const json& value) { return (value.is_array() || value.is_object()) && !value.empty(); }

// Text comes from the windows, which show what logs and links hold: nothing in it may reach the
// terminal as a control character.
std::string scalar_text(const json& value) {
    return value.is_string() ? utf8::escape_controls(value.get_ref<const std::string&>()) : ombrix::json::write(value);
}

}  // namespace

std::vector<std::string> render_list_item(std::vector<std::string> lines) {
    for (size_t i = 0; i < lines.size(); ++i) lines[i].insert(0, i == 0 ? "- " : "  ");
    return lines;
}

std::vector<std::string> render_object_entry(const std::string& key, const json& value) {
    // Keys come from the same data as the values, so they are escaped too.
    std::string name = utf8::escape_controls(key);
    if (!has_children(value)) return {name + ": " + scalar_text(value)};
    std::vector<std::string> lines{name + ":"};
    for (auto& line : render_value_lines(value)) lines.push_back("  " + line);
    return lines;
}

// For example, [[1,2],3] gives "- - 1", "  - 2" and "- 3": the inner array's two lines form one
// item of the outer one.
std::vector<std::string> render_value_lines(const json& value) {
    if (!has_children(value)) return {scalar_text(value)};
    std::vector<std::string> lines;
    if (value.is_array()) {
        for (const auto& element : value)
            for (auto& line : render_list_item(render_value_lines(element))) lines.push_back(std::move(line));
    } else {
        for (const auto& [key, member] : value.items())
            for (auto& line : render_object_entry(key, member)) lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace ombrix::agent::bridge
