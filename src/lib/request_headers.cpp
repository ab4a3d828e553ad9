/*
 * Finds request headers by name and turns their encoded values back into text. Both readers start
 * at the same lookup and end with a UTF-8 check on the decoded bytes, but one undoes percent
 * escapes and the other strict base64. They also differ on a header that isn't there: the percent
 * reader fails, while the base64 reader answers an empty optional.
 */
#include "src/lib/request_headers.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "src/lib/text.hpp"

namespace ombrix::files {

namespace {

// Only ASCII letters are folded, independent of the locale; other bytes must match exactly.
bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%" with two hexadecimal digits becomes that byte; everything else, "+" and a lone "%"
// included, stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape cut short by the end of the text stays as it is: "%41" becomes "A", "%4"
        // remains "%4". Decoded bytes aren't scanned again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Symbol values run from 0 to 63, so this can't collide with one.
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(kInvalid);
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    return table;
}
constexpr auto kDecode = make_decode_table();

std::string invalid_symbol(std::size_t offset, unsigned char byte) {
    return fmt::format("Invalid symbol {}, offset {}.", byte, offset);
}

}  // namespace

// The first match wins when a name is repeated. The view points into `headers`, which must outlive
// it.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (same_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

Result<std::string> read_request_header(const Headers& headers, std::string_view name) {
    auto value = find_header(headers, name);
    if (!value) return fail(fmt::format("Missing the {} header", name));
    std::string decoded = percent_decode(*value);
    // Checked after decoding, since escapes can produce bytes that aren't valid UTF-8.
    if (auto fault = utf8_fault(decoded)) return fail(fmt::format("Couldn't read the {} header: {}", name, *fault));
    return decoded;
}

Result<std::string> decode_base64(std::string_view text) {
    const std::size_t len = text.size();
    const std::size_t rem = len % 4;
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // A lone trailing byte that is no symbol (a newline, say) is named as such rather than as a length.
    if (rem == 1 && at(len - 1) != kPad && kDecode[at(len - 1)] == kInvalid) {
        return fail(invalid_symbol(len - 1, at(len - 1)));
    }
    // Every quad but the last holds four symbols; the last one may carry padding.
    std::size_t body = len - rem;
    // A full last quad is left to the stricter tail code below: 8 characters give a body of 4.
    // Empty text must not reach the subtraction, which would wrap around.
    if (rem == 0) body = len >= 4 ? len - 4 : 0;
    std::string out;
    out.reserve(len / 4 * 3);
    for (std::size_t q = 0; q < body; q += 4) {
        std::uint32_t n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint8_t v = kDecode[at(q + k)];
            if (v == kInvalid) return fail(invalid_symbol(q + k, at(q + k)));
            n = n << 6 | v;
        }
        out.push_back(static_cast<char>(n >> 16));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n));
    }
    std::array<std::uint8_t, 4> morsels{};
    std::size_t count = 0, padding = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t i = body; i < len; ++i) {
        unsigned char c = at(i);
        std::size_t index = i - body;
        if (c == kPad) {
            // One symbol carries 6 bits, less than a byte, so padding can't come before the third
            // place.
            if (index < 2) return fail(invalid_symbol(i, c));
            if (padding == 0) first_pad = i;
            ++padding;
            continue;
        }
        if (padding > 0) return fail(invalid_symbol(first_pad, kPad));
        std::uint8_t v = kDecode[c];
        if (v == kInvalid) return fail(invalid_symbol(i, c));
        last_symbol = c;
        morsels[count++] = v;
    }
    if (len > 0 && count < 2) return fail(fmt::format("Invalid input length: {}", body + count));
    // The tail has at most four characters, so non-empty text passes only with exactly four: "QQ"
    // without its "==" is refused.
    if ((padding + count) % 4 != 0) return fail("Invalid padding");
    std::uint32_t n = std::uint32_t(morsels[0]) << 26 | std::uint32_t(morsels[1]) << 20 |
                      std::uint32_t(morsels[2]) << 14 | std::uint32_t(morsels[3]) << 8;
    std::size_t whole = count * 6 / 8;
    // Bits past the last whole byte must be zero, so that each byte sequence has a single
    // spelling. "QQ==" gives n = 0x41000000 and one byte, 0x41; "QR==" gives 0x41100000, whose
    // extra bit is refused.
    std::uint32_t beyond = ~std::uint32_t{0} >> (whole * 8);
    if (len > 0 && (n & beyond) != 0) {
        return fail(fmt::format("Invalid last symbol {}, offset {}, which decodes to {}.", last_symbol,
                                body + count - 1, kDecode[last_symbol]));
    }
    for (std::size_t k = 0; k < whole; ++k) out.push_back(static_cast<char>(n >> (24 - 8 * k)));
    return out;
}

// A header present with an empty value answers an empty string, which callers can tell from an
// absent one.
Result<std::optional<std::string>> read_base64_header(const Headers& headers, std::string_view name) {
    auto value = find_header(headers, name);
    if (!value) return std::optional<std::string>{};
    std::string decoded = TRY(decode_base64(*value));
    if (auto fault = utf8_fault(decoded)) return fail(*fault);
    return std::optional<std::string>{std::move(decoded)};
}

}  // namespace ombrix::files
