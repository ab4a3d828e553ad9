#pragma once
// Checks of outside text that the command line needs before anything else runs.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::agent {

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);

// The first UTF-8 fault, as "invalid utf-8 sequence of {} bytes from index {}" or
// "incomplete utf-8 byte sequence from index {}"; none for valid text.
std::optional<std::string> utf8_fault(std::string_view text);

}  // namespace ombrix::agent
