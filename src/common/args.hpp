#pragma once
// Reading one command argument from a call's payload, with the error texts every command shares:
// "invalid args `{key}` for command `{command}`: {cause}".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace ombrix::common {

// A call's payload as the readers see it: its JSON value, or null when the page sent raw bytes.
struct ArgSource {
    std::string_view command;
    const nlohmann::json* payload;
};

Result<std::string> text_arg(const ArgSource& source, std::string_view key);
// A local file path, taken as the page wrote it; a value that is no string is "expected path string".
Result<std::string> read_path_arg(const ArgSource& source, std::string_view key);
Result<bool> bool_arg(const ArgSource& source, std::string_view key);
// A JSON number that is a non-negative integer; a fraction or a negative number is refused.
Result<std::uint64_t> u64_arg(const ArgSource& source, std::string_view key);
// Any JSON number (integer or fraction).
Result<double> f64_arg(const ArgSource& source, std::string_view key);
// Any JSON value under the key, for arguments of a shared record type.
Result<const nlohmann::json*> value_arg(const ArgSource& source, std::string_view key);
// A channel the page passed: its id.
Result<std::uint32_t> channel_arg(const ArgSource& source, std::string_view key);
// "invalid args `{key}` for command `{command}`: {cause}", for readers of record arguments.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view cause);
// None when the key is missing or holds null.
Result<std::optional<std::string>> optional_text_arg(const ArgSource& source, std::string_view key);
// A JSON array of strings.
Result<std::vector<std::string>> text_list_arg(const ArgSource& source, std::string_view key);

}  // namespace ombrix::common
