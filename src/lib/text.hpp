#pragma once
// Checks on text that arrives from pages as bytes.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::files {

// None when `bytes` is UTF-8; otherwise the description of the first fault:
// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}".
std::optional<std::string> utf8_fault(std::string_view bytes);

inline bool is_utf8(std::string_view bytes) { return !utf8_fault(bytes); }

}  // namespace ombrix::files
