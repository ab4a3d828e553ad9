#include "base/utf8/utf8.hpp"

#include <fmt/format.h>

namespace ombrix::utf8 {

namespace {

// Number of bytes in the sequence a lead byte starts; 0 for a byte that cannot start one
// (continuation bytes, the overlong leads C0 and C1, and F5 to FF beyond U+10FFFF).
int sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The range allowed for the byte after a lead byte. It is narrower than 80..BF after the leads
// whose full range would admit overlong forms (E0, F0), surrogates (ED) or values past U+10FFFF (F4).
bool second_byte_fits(unsigned char lead, unsigned char b) {
    switch (lead) {
        case 0xE0: return b >= 0xA0 && b <= 0xBF;
        case 0xED: return b >= 0x80 && b <= 0x9F;
        case 0xF0: return b >= 0x90 && b <= 0xBF;
        case 0xF4: return b >= 0x80 && b <= 0x8F;
        default: return b >= 0x80 && b <= 0xBF;
    }
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Reads the sequence that starts at index i: its length when it is valid, else its fault.
struct Step {
    std::size_t length = 0;
    std::optional<Utf8Error> error;
};

Step step(std::string_view bytes, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    const int length = sequence_length(lead);
    if (length == 1) return {1, std::nullopt};
    if (length == 0) return {0, Utf8Error{i, 1}};
    for (int k = 1; k < length; ++k) {
        // The input ending here leaves a sequence that more bytes could still complete.
        if (i + k >= bytes.size()) return {0, Utf8Error{i, std::nullopt}};
        const bool fits = k == 1 ? second_byte_fits(lead, at(i + k)) : is_continuation(at(i + k));
        // The invalid sequence is the part that was still a valid beginning: k bytes.
        if (!fits) return {0, Utf8Error{i, static_cast<std::size_t>(k)}};
    }
    return {static_cast<std::size_t>(length), std::nullopt};
}

}  // namespace

std::string Utf8Error::text() const {
    if (error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> find_error(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII are the common case and need no decoding.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        auto s = step(bytes, i);
        if (s.error) return s.error;
        i += s.length;
    }
    return std::nullopt;
}

Status validate(std::string_view bytes) {
    if (auto error = find_error(bytes)) return fail(error->text());
    return {};
}

std::string to_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        auto s = step(bytes, i);
        if (s.error) {
            out += "\xEF\xBF\xBD";
            // An incomplete sequence at the end is replaced as a whole.
            i += s.error->error_len.value_or(bytes.size() - i);
            continue;
        }
        out.append(bytes.substr(i, s.length));
        i += s.length;
    }
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string lossy = to_lossy(text);
    std::string out;
    out.reserve(lossy.size());
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < lossy.size(); ++i) {
        auto byte = static_cast<unsigned char>(lossy[i]);
        if (byte == '\n') out += "\\n";
        else if (byte == '\r') out += "\\r";
        else if (byte == '\t') out += "\\t";
        else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        } else if (byte == 0xc2 && i + 1 < lossy.size() && static_cast<unsigned char>(lossy[i + 1]) < 0xa0) {
            // U+0080 to U+009F: the second byte of the pair is 0x80 to 0x9f.
            auto code = static_cast<unsigned char>(lossy[++i]);
            out += "\\u{";
            out += kHex[code >> 4];
            out += kHex[code & 0xf];
            out += '}';
        } else {
            out += lossy[i];
        }
    }
    return out;
}

std::string shown(std::string_view text) {
    if (!find_error(text)) return std::string(text);
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 16);
    std::size_t i = 0;
    while (i < text.size()) {
        auto s = step(text, i);
        if (!s.error) {
            out.append(text.substr(i, s.length));
            i += s.length;
            continue;
        }
        // An incomplete sequence at the end is shown whole.
        std::size_t bad = s.error->error_len.value_or(text.size() - i);
        for (std::size_t k = 0; k < bad; ++k) {
            auto byte = static_cast<unsigned char>(text[i + k]);
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xf];
        }
        i += bad;
    }
    return out;
}

std::string not_utf8_path_text(std::string_view path) {
    return fmt::format("The path {} isn't valid UTF-8", shown(path));
}

Result<std::string> checked_path(std::string path) {
    if (find_error(path)) return fail(not_utf8_path_text(path));
    return path;
}

}  // namespace ombrix::utf8
