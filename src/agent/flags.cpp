/*
 * Derives command-line flags from the JSON Schema of a command's input. define_property_flag first
 * has flag_value_schema peel off a null alternative and a list, then has schema_value_kind
 * classify what remains; if either gives nothing, the property gets no flag. The functions keep no
 * state, so calling the same two steps elsewhere on the same property leads to the same decision.
 */
#include "src/agent/flags.hpp"

#include <algorithm>
#include <cctype>

namespace ombrix::agent {

using nlohmann::json;

// Different properties can share a flag name: page_size and pageSize both give page-size. Each
// capital is treated alone, so userID gives user-i-d.
std::string to_flag_name(std::string_view property) {
    std::string name;
    name.reserve(property.size() + 4);
    // Non-ASCII bytes pass unchanged, so characters outside ASCII keep their UTF-8 form whole.
    for (char c : property) {
        if (c >= 'A' && c <= 'Z') {
            name += '-';
            name += static_cast<char>(c - 'A' + 'a');
        } else if (c == '_') {
            name += '-';
        } else {
            name += c;
        }
    }
    return name;
}

// The pointers refer into the given schema, which must outlive them and stay unchanged. A schema
// without an anyOf array gives an empty list.
std::vector<const json*> skip_null_alternatives(const json& schema) {
    std::vector<const json*> alternatives;
    if (!schema.is_object()) return alternatives;
    auto any_of = schema.find("anyOf");
    if (any_of == schema.end() || !any_of->is_array()) return alternatives;
    for (const auto& element : *any_of) {
        // An element that is not an object cannot be the null type, so it is kept and counts as an
        // alternative.
        if (element.is_object()) {
            auto type = element.find("type");
            if (type != element.end() && type->is_string() && type->get_ref<const std::string&>() == "null") continue;
        }
        alternatives.push_back(&element);
    }
    return alternatives;
}

namespace {

// A nullable schema (anyOf of one schema and null) stands for that one schema.
const json& effective_schema(const json& schema) {
    // String and null leave one alternative, which is returned. String, integer and null leave
    // two, so the schema itself comes back, and without a type of its own it later yields no kind.
    auto alternatives = skip_null_alternatives(schema);
    return alternatives.size() == 1 ? *alternatives.front() : schema;
}

// A type written as an array of names does not match, since only a string is compared.
bool type_is(const json& schema, std::string_view type) {
    if (!schema.is_object()) return false;
    auto it = schema.find("type");
    return it != schema.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

}  // namespace

// A nullable list of integers loses the null first, then the array, and gives the integer schema
// with list set. The result holds a copy, so it does not depend on the property's lifetime.
std::optional<FlagValueSchema> flag_value_schema(const json& property) {
    const json& schema = effective_schema(property);
    if (type_is(schema, "array")) {
        auto items = schema.find("items");
        // Without items there is nothing to say what one value looks like, so the list gets no
        // flag.
        if (items == schema.end()) return std::nullopt;
        return FlagValueSchema{*items, true};
    }
    return FlagValueSchema{schema, false};
}

std::optional<ValueKind> schema_value_kind(const json& value_schema) {
    const json& schema = effective_schema(value_schema);
    if (!schema.is_object()) return std::nullopt;
    // The enum is looked at before the type, because a schema with both would otherwise count as a
    // plain string and lose its allowed texts. One element that is not a string rules out the
    // flag.
    if (auto values = schema.find("enum"); values != schema.end() && values->is_array()) {
        ValueKind kind{ValueKind::Type::enumeration, {}};
        for (const auto& value : *values) {
            if (!value.is_string()) return std::nullopt;
            kind.values.push_back(value.get<std::string>());
        }
        return kind;
    }
    auto type = schema.find("type");
    if (type == schema.end() || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "boolean") return ValueKind{ValueKind::Type::boolean, {}};
    if (name == "integer") return ValueKind{ValueKind::Type::integer, {}};
    if (name == "number") return ValueKind{ValueKind::Type::number, {}};
    if (name == "string") return ValueKind{ValueKind::Type::string, {}};
    // Objects and arrays end here, so a list of lists has no flag either.
    return std::nullopt;
}

namespace {

std::string trim(std::string text) {
    auto space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto begin = std::find_if_not(text.begin(), text.end(), space);
    // base() points just past the last character that is not a space. For text of spaces only,
    // begin is the end and end is the start, so the test below gives an empty string.
    auto end = std::find_if_not(text.rbegin(), text.rend(), space).base();
    return begin < end ? std::string(begin, end) : std::string();
}

}  // namespace

std::optional<PropertyFlag> define_property_flag(const std::string& name, const json& property,
                                                 const std::vector<std::string>& required) {
    auto value_schema = flag_value_schema(property);
    if (!value_schema) return std::nullopt;
    auto kind = schema_value_kind(value_schema->schema);
    if (!kind) return std::nullopt;

    PropertyFlag flag;
    flag.id = name;
    flag.long_name = to_flag_name(name);
    flag.value_name = flag.long_name;
    // dashboardId has become dashboard-id by now and gives DASHBOARD_ID. The cast to unsigned char
    // is needed because toupper is undefined for negative values.
    for (char& c : flag.value_name) c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string help;
    if (property.is_object()) {
        // The description is read from the property itself, not from the schema inside its anyOf
        // or items.
        auto description = property.find("description");
        if (description != property.end() && description->is_string()) help = description->get<std::string>();
    }
    if (std::find(required.begin(), required.end(), name) != required.end()) help += " (required)";
    // Without a description the help is " (required)" at this point, and trimming removes the
    // leading space.
    flag.help = trim(std::move(help));
    flag.kind = std::move(*kind);
    flag.list = value_schema->list;
    return flag;
}

// A missing or malformed list means that nothing is required, and elements that are not strings
// are passed over.
std::vector<std::string> required_properties(const json& input_schema) {
    std::vector<std::string> names;
    if (!input_schema.is_object()) return names;
    auto required = input_schema.find("required");
    if (required == input_schema.end() || !required->is_array()) return names;
    for (const auto& element : *required)
        if (element.is_string()) names.push_back(element.get<std::string>());
    return names;
}

}  // namespace ombrix::agent
