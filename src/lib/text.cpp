#include "src/lib/text.hpp"

#include <fmt/format.h>

namespace ombrix::files {

std::optional<std::string> utf8_fault(std::string_view bytes) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char lead = at(i);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        unsigned char low = 0x80, high = 0xBF;  // the range allowed for the second byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            width = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            width = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            width = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
        }
        // The sequence is judged byte by byte: a wrong byte makes the bytes before it one invalid
        // sequence, and the end of the text before a wrong byte makes it incomplete.
        for (std::size_t k = 1; k < width; ++k) {
            if (i + k >= bytes.size()) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
            unsigned char c = at(i + k);
            bool fits = k == 1 ? (c >= low && c <= high) : (c & 0xC0) == 0x80;
            if (!fits) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace ombrix::files
