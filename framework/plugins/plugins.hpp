/*
 * Declares the plugin factories and the inline readers that turn a command's JSON payload into
 * typed values. The typed readers fetch the value through `required` or `find`, test its JSON type
 * before converting it, and answer a failed Result that names the key and the command. A handler
 * can thus pass a failure straight on with TRY.
 */
#pragma once
// The framework's own plugins and the small argument readers they share.

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/app.hpp"

namespace ombrix::framework {

// window, webview, app, event and path, in that order.
std::vector<Plugin> core_plugins();
Plugin window_plugin();
Plugin webview_plugin();
Plugin app_plugin();
Plugin event_plugin();
Plugin path_plugin();

namespace plugin_args {

// For a command named `join` whose `paths` is 5, the sequence reader gives: invalid args `paths`
// for command `join`: invalid type: number, expected a sequence.
inline std::string invalid(const PluginCall& c, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, c.call.name(), cause);
}

// The value under key, or none when the payload is no object or lacks the key.
inline const nlohmann::json* find(const PluginCall& c, std::string_view key) {
    // The answered pointer refers into the call's own JSON, so it must not be kept beyond the
    // call.
    auto* json = c.call.json();
    if (!json || !json->is_object()) return nullptr;
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

// Bytes payloads are tested first to get a message of their own instead of a missing key. A key
// that is present with null passes here and is refused by the type test of the reader.
inline Result<const nlohmann::json*> required(const PluginCall& c, std::string_view key) {
    if (c.call.is_raw())
        return fail(invalid(c, key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                                 c.call.name(), key)));
    auto* value = find(c, key);
    if (!value) return fail(invalid(c, key, fmt::format("command {} missing required key {}", c.call.name(), key)));
    return value;
}

inline Result<std::string> text(const PluginCall& c, std::string_view key) {
    auto* value = TRY(required(c, key));
    if (!value->is_string()) return fail(invalid(c, key, fmt::format("invalid type: {}, expected a string", value->type_name())));
    return value->get<std::string>();
}

// Absent and null both answer none, but a value of another type still fails, so a mistyped option
// is not silently ignored.
inline Result<std::optional<std::string>> optional_text(const PluginCall& c, std::string_view key) {
    auto* value = find(c, key);
    if (!value || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return fail(invalid(c, key, fmt::format("invalid type: {}, expected a string", value->type_name())));
    return std::optional<std::string>(value->get<std::string>());
}

// Integers are accepted and converted, so 3 becomes 3.0; those beyond 2^53 may be rounded.
inline Result<double> number(const PluginCall& c, std::string_view key) {
    auto* value = TRY(required(c, key));
    if (!value->is_number()) return fail(invalid(c, key, fmt::format("invalid type: {}, expected a number", value->type_name())));
    return value->get<double>();
}

// One item that is not a string fails the whole list, so ["a", 1] answers no partial result, while
// [] answers an empty vector.
inline Result<std::vector<std::string>> texts(const PluginCall& c, std::string_view key) {
    auto* value = TRY(required(c, key));
    std::vector<std::string> out;
    if (!value->is_array()) return fail(invalid(c, key, fmt::format("invalid type: {}, expected a sequence", value->type_name())));
    for (auto& item : *value) {
        if (!item.is_string()) return fail(invalid(c, key, fmt::format("invalid type: {}, expected a string", item.type_name())));
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace plugin_args

}  // namespace ombrix::framework
