/*
 * Reads typed arguments out of a command's JSON payload and words the failure when one is missing
 * or of the wrong kind. Each reader first calls lookup, which finds the value or fails, then
 * checks the JSON type itself, so nothing is converted from one type to another. Failures pass
 * through invalid_args, which puts the key and the command in front of the cause.
 */
#include "src/lib/args.hpp"

#include <cmath>

#include <fmt/format.h>

namespace ombrix::files {

namespace {

std::string invalid_args(const ArgSource& source, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, source.command, cause);
}

// The value under the key; none when an optional argument is absent. Raw bytes and a missing required
// key fail here, before any conversion.
Result<const nlohmann::json*> lookup(const ArgSource& source, std::string_view key, bool required) {
    if (!source.payload) {
        return fail(invalid_args(source, key,
                                 fmt::format("command {} expected a value for key {} but the IPC call used a "
                                             "bytes payload",
                                             source.command, key)));
    }
    const nlohmann::json& payload = *source.payload;
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end()) return &*it;
    }
    // A payload that is JSON but no object, such as an array, ends up here too and counts as
    // lacking the key.
    if (!required) return nullptr;
    return fail(invalid_args(source, key, fmt::format("command {} missing required key {}", source.command, key)));
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json(value), expected);
}

}  // namespace

std::string describe_json(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: {
        double number = value.get<double>();
        // Plain formatting would print 3.0 as `3`, which reads like an integer, so whole numbers
        // below 1e16 keep one decimal: `3.0`. Others, such as 0.5, infinities and NaN, take the
        // second form.
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e16) {
            return fmt::format("floating point `{:.1f}`", number);
        }
        return fmt::format("floating point `{}`", number);
    }
    // dump() adds the quotes and escapes, so a quote or line break inside the text stays readable
    // in the message.
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
    }
}

Result<std::string> text_arg(const ArgSource& source, std::string_view key) {
    // A required lookup that succeeds is never a null pointer, so the value can be dereferenced. A
    // JSON null is a value here and fails the type check as "invalid type: null, expected a
    // string".
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (!value->is_string()) return fail(invalid_args(source, key, invalid_type(*value, "a string")));
    return value->get<std::string>();
}

Result<bool> bool_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    if (!value->is_boolean()) return fail(invalid_args(source, key, invalid_type(*value, "a boolean")));
    return value->get<bool>();
}

Result<std::uint64_t> u64_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, true));
    // The unsigned test comes first because is_number_integer is true for unsigned numbers as
    // well. Parsed JSON stores -1 as signed, so it gets "invalid value"; 5.0 is a float and gets
    // "invalid type", even though it is whole.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer()) {
        return fail(invalid_args(source, key, fmt::format("invalid value: {}, expected u64", describe_json(*value))));
    }
    return fail(invalid_args(source, key, invalid_type(*value, "u64")));
}

Result<std::optional<std::string>> optional_text_arg(const ArgSource& source, std::string_view key) {
    const nlohmann::json* value = TRY(lookup(source, key, false));
    // An absent key and an explicit null both mean none, while an empty string is kept as a value.
    if (!value || value->is_null()) return std::optional<std::string>{};
    if (!value->is_string()) return fail(invalid_args(source, key, invalid_type(*value, "a string")));
    return std::optional<std::string>{value->get<std::string>()};
}

}  // namespace ombrix::files
