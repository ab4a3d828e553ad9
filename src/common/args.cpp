/*
 * Turns one argument of a command call into a typed value, or into a fault text naming the
 * argument and the command. The readers share one lookup, which settles raw bytes and missing
 * keys, and then test the JSON type themselves before converting. Nothing is kept between calls,
 * but value_arg answers a pointer into the payload, so the payload must outlive it.
 */
#include "src/common/args.hpp"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "framework/channel.hpp"

namespace ombrix::common {

namespace {

std::string invalid_args(const ArgSource& source, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, source.command, cause);
}

// The value under the key; none when an optional argument is absent. Raw bytes and a missing required
// key fail here, before any conversion.
Result<const nlohmann::json*> lookup(const ArgSource& source, std::string_view key, bool required) {
    // Tested before `required`, so a raw bytes payload fails even for an optional argument.
    if (!source.payload) {
        return fail(invalid_args(source, key,
                                 fmt::format("command {} expected a value for key {} but the IPC call used a "
                                             "bytes payload",
                                             source.command, key)));
    }
    const nlohmann::json& payload = *source.payload;
    // A payload that is JSON but no object, such as an array, counts as lacking the key.
    if (payload.is_object()) {
        auto it = payload.find(key);
        // A key holding null is found too: a null pointer means absent, while JSON null reaches
        // the caller as a value.
        if (it != payload.end()) return &*it;
    }
    if (!required) return nullptr;
    return fail(invalid_args(source, key, fmt::format("command {} missing required key {}", source.command, key)));
}

std::string type_fault(const nlohmann::json& value, std::string_view expected) {
    return json::invalid_type(json::describe(value), expected);
}

}  // namespace

Result<std::string> text_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (!value->is_string()) return fail(invalid_args(source, key, type_fault(*value, "a string")));
    return value->get<std::string>();
}

Result<std::string> read_path_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (!value->is_string()) return fail(invalid_args(source, key, type_fault(*value, "path string")));
    return value->get<std::string>();
}

Result<bool> bool_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (!value->is_boolean()) return fail(invalid_args(source, key, type_fault(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::uint64_t> u64_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    // Reached by integers stored as signed: -1 is an invalid value, while 1.5, and even 5.0, is
    // stored as floating point and falls through to the type fault.
    if (value->is_number_integer()) {
        if (value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
        return fail(invalid_args(source, key, json::invalid_value(json::describe(*value), "u64")));
    }
    return fail(invalid_args(source, key, type_fault(*value, "u64")));
}

Result<double> f64_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (!value->is_number()) return fail(invalid_args(source, key, type_fault(*value, "f64")));
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    return value->get<double>();
}

Result<const nlohmann::json*> value_arg(const ArgSource& source, std::string_view key) {
    return lookup(source, key, true);
}

Result<std::uint32_t> channel_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    auto id = framework::channel_id_of(*value);
    if (!id) return fail(invalid_args(source, key, type_fault(*value, "a channel")));
    return *id;
}

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view cause) {
    // The null payload only fills the field, since invalid_args reads nothing but the command from
    // the source.
    return invalid_args({command, nullptr}, key, cause);
}

Result<std::optional<std::string>> optional_text_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, false));
    // The pointer test must come first, because an absent key leaves nothing to dereference.
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return fail(invalid_args(source, key, type_fault(*value, "a string")));
    return std::optional<std::string>{value->get<std::string>()};
}

Result<std::vector<std::string>> text_list_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (!value->is_array()) return fail(invalid_args(source, key, type_fault(*value, "a sequence")));
    std::vector<std::string> texts;
    for (const auto& item : *value) {
        // The first item that is no string fails the whole list: for ["a", 3] the fault describes
        // the 3 but names only the list's key, not the position. An empty array gives an empty
        // list.
        if (!item.is_string()) return fail(invalid_args(source, key, type_fault(item, "a string")));
        texts.push_back(item.get<std::string>());
    }
    return texts;
}

}  // namespace ombrix::common
