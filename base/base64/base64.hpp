#pragma once
// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") and "=" padding.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace ombrix::base64 {

// The padded standard form of bytes.
std::string encode(std::string_view bytes);

// Decodes the padded standard form strictly: the padding must be exactly what the length calls for,
// the unused bits of the last symbol must be zero, and nothing else (whitespace included) may appear.
// Fails with "Invalid symbol {}, offset {}.", "Invalid input length: {}", "Invalid padding" or
// "Invalid last symbol {}, offset {}, value {}.".
Result<std::string> decode(std::string_view text);

}  // namespace ombrix::base64
