/*
 * Reads command parameters out of request headers. Both readers look a header up by name, decode
 * its value and accept the result only as valid UTF-8. They differ in the encoding and in how they
 * take a missing header, which is a failure for one and an empty success for the other.
 */
#include "src/app/request_headers.hpp"

#include <fmt/format.h>

#include "base/base64/base64.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::app {

namespace {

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
        // `%41` becomes 4 * 16 + 1 = 65, the letter A. The size test comes first, so a cut-off
        // `%4` at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        // The first match wins when a name repeats. The view points into `headers`, which must
        // outlive it.
        if (same_ignoring_case(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

Result<std::string> read_request_header(const Headers& headers, std::string_view name) {
    auto value = find_header(headers, name);
    if (!value) return fail(fmt::format("Missing the {} header", name));
    std::string decoded = percent_decode(*value);
    // Checked after decoding, since an escape such as `%FF` can produce bytes that are not UTF-8.
    if (auto fault = utf8::find_error(decoded)) {
        return fail(fmt::format("Couldn't read the {} header: {}", name, fault->text()));
    }
    return decoded;
}

Result<std::optional<std::string>> read_base64_header(const Headers& headers, std::string_view name) {
    auto value = find_header(headers, name);
    if (!value) return std::optional<std::string>{};
    std::string decoded = TRY(base64::decode(*value));
    TRY_STATUS(utf8::validate(decoded));
    return std::optional<std::string>{std::move(decoded)};
}

}  // namespace ombrix::app
