#pragma once
// Parameters of raw-body commands, which travel in request headers beside the body.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "src/common/file_io.hpp"

namespace ombrix::app {

// The request's headers as name and value pairs, in the order they arrived.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A raw-body call: the body as it arrived (bytes, or a JSON value from the pages' fallback transport)
// and the headers that carry the other parameters.
struct RawRequest {
    std::variant<common::Bytes, nlohmann::json> body;
    Headers headers;
};

// The value of the header named `name`, matched without regard to case.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A percent-encoded UTF-8 header. Fails with "Missing the {} header" or
// "Couldn't read the {} header: {}" (the UTF-8 fault).
Result<std::string> read_request_header(const Headers& headers, std::string_view name);

// An optional header holding standard, padded base64 of UTF-8 text: none when absent; the decoder's
// or the UTF-8 fault's description when malformed.
Result<std::optional<std::string>> read_base64_header(const Headers& headers, std::string_view name);

}  // namespace ombrix::app
