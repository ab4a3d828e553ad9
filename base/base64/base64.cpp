#include "base/base64/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace ombrix::base64 {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = '=';
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& v : table) v = kInvalid;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto kTable = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto at = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = at(i) << 16;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

Result<std::string> decode(std::string_view text) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t n = text.size();
    const std::size_t rem = n % 4;

    // A stray byte at the very end (typically a line break) is named before the length is blamed.
    if (rem == 1 && at(n - 1) != kPad && kTable[at(n - 1)] == kInvalid) return fail(invalid_symbol(n - 1, at(n - 1)));

    // Every quad before the last one must be four symbols; padding cannot appear there.
    std::size_t body = n - rem;
    if (rem == 0 && body >= 4) body -= 4;
    std::string out;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t quad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const auto v = kTable[at(i + k)];
            if (v == kInvalid) return fail(invalid_symbol(i + k, at(i + k)));
            quad = quad << 6 | v;
        }
        out += static_cast<char>(quad >> 16);
        out += static_cast<char>(quad >> 8 & 0xFF);
        out += static_cast<char>(quad & 0xFF);
    }

    // The last group: up to four symbols followed by padding.
    std::array<std::uint8_t, 4> values{};
    std::size_t symbols = 0;
    std::size_t padding = 0;
    std::size_t first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t i = body; i < n; ++i) {
        const std::size_t k = i - body;
        if (at(i) == kPad) {
            // Padding may only follow two or three symbols.
            if (k < 2) return fail(invalid_symbol(i, kPad));
            if (padding++ == 0) first_pad = i;
            continue;
        }
        // A symbol after padding: the padding was in the wrong place.
        if (padding > 0) return fail(invalid_symbol(first_pad, kPad));
        const auto v = kTable[at(i)];
        if (v == kInvalid) return fail(invalid_symbol(i, at(i)));
        last_symbol = at(i);
        values[symbols++] = v;
    }
    // One symbol alone carries six bits, less than a byte.
    if (n > 0 && symbols < 2) return fail(fmt::format("Invalid input length: {}", body + symbols));
    if ((symbols + padding) % 4 != 0) return fail("Invalid padding");

    const std::uint32_t bits = std::uint32_t{values[0]} << 18 | std::uint32_t{values[1]} << 12 |
                               std::uint32_t{values[2]} << 6 | values[3];
    const std::size_t whole_bytes = symbols * 6 / 8;
    // The bits of the last symbol beyond the last whole byte must be zero, so that every byte
    // string has exactly one encoding.
    const std::uint32_t unused = whole_bytes == 3 ? 0 : (0xFFFFFFu >> (whole_bytes * 8));
    if (symbols > 0 && (bits & unused) != 0)
        return fail(fmt::format("Invalid last symbol {}, offset {}, value {}.", last_symbol, body + symbols - 1,
                                kTable[last_symbol]));
    for (std::size_t k = 0; k < whole_bytes; ++k) out += static_cast<char>(bits >> (16 - 8 * k) & 0xFF);
    return out;
}

}  // namespace ombrix::base64
