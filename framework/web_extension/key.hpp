#pragma once
// The invoke key's comparison, shared by the host and the web process extension.

#include <cstddef>
#include <string_view>

namespace ombrix::framework {

// Constant-time comparison of the invoke key.
inline bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace ombrix::framework
