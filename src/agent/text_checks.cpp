/*
 * Walks the bytes once, sequence by sequence, and describes the first one that is not UTF-8. The
 * lead byte fixes the width and the range allowed for the second byte.
 */
#include "src/agent/text_checks.hpp"

#include <fmt/format.h>

namespace ombrix::agent {

std::optional<std::string> utf8_fault(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char b = bytes[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        size_t width = 0;
        // Narrowed for the second byte only: E0 and F0 rule out overlong forms, ED surrogates, and
        // F4 values above U+10FFFF.
        unsigned char low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        // The length reported for a bad sequence is that of its valid prefix (at least 1).
        size_t valid = 1;
        // E2 82 41 fails at 41 with valid at 2, giving "2 bytes from index 0"; E2 82 at the end of
        // the text is incomplete instead.
        for (; valid < width; ++valid) {
            if (i + valid >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            unsigned char c = bytes[i + valid];
            unsigned char lo = valid == 1 ? low : 0x80, hi = valid == 1 ? high : 0xBF;
            if (c < lo || c > hi) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", valid, i);
        }
        i += width;
    }
    return std::nullopt;
}

bool is_valid_utf8(std::string_view text) { return !utf8_fault(text); }

}  // namespace ombrix::agent
