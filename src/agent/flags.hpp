#pragma once
// Which input properties of an agent command become command-line flags, how a flag is named and
// documented, and which values it takes. The command-line front and the subcommand runner both walk a
// command's properties through these rules, so they agree on every flag.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::agent {

struct ValueKind {
    enum class Type { boolean, integer, number, string, enumeration };
    Type type = Type::string;
    std::vector<std::string> values;  // the allowed texts of an enumeration, in the schema's order

    bool operator==(const ValueKind&) const = default;
};

struct FlagValueSchema {
    nlohmann::json schema;
    bool list = false;
};

struct PropertyFlag {
    std::string id;          // the property name
    std::string long_name;   // without the leading "--"
    std::string value_name;  // DASHBOARD_ID
    std::string help;
    ValueKind kind;
    bool list = false;
};

// dashboardId gives dashboard-id; every ASCII capital becomes "-" and its lower case, "_" becomes "-".
std::string to_flag_name(std::string_view property);

// The elements of the schema's `anyOf` array that are not {"type": "null"}, in order.
std::vector<const nlohmann::json*> skip_null_alternatives(const nlohmann::json& schema);

// The schema of one flag value and whether the property is a list, or none when it has no flag value.
std::optional<FlagValueSchema> flag_value_schema(const nlohmann::json& property);

// The kind of value a schema describes, or none.
std::optional<ValueKind> schema_value_kind(const nlohmann::json& schema);

// The flag of one property, or none when the property can only be given through --json.
std::optional<PropertyFlag> define_property_flag(const std::string& name, const nlohmann::json& property,
                                                 const std::vector<std::string>& required);

// The string elements of an input schema's `required` array.
std::vector<std::string> required_properties(const nlohmann::json& input_schema);

}  // namespace ombrix::agent
