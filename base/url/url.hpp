#pragma once
// URLs as browsers read them: parsing (absolute or against a base), the canonical text form and the
// components, plus the form-encoded pair list that query strings carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace ombrix {

class Url {
public:
    // Parses `input` on its own, or relative to `base` when one is given. A failure carries a short
    // description of what made the text unreadable as a URL.
    static Result<Url> parse(std::string_view input, const Url* base = nullptr);
    static Result<Url> parse(std::string_view input, std::string_view base);

    // The whole URL in canonical form.
    std::string href() const;

    // Lower-case scheme without the ':'.
    const std::string& scheme() const { return m_scheme; }
    const std::string& username() const { return m_username; }
    const std::string& password() const { return m_password; }
    // The serialized host (IPv6 addresses in brackets); absent for URLs without an authority, empty
    // for URLs such as file:///x or foo:///x whose authority is present but empty.
    const std::optional<std::string>& host() const { return m_host; }
    // Absent when the URL names no port or names the scheme's default port.
    std::optional<std::uint16_t> port() const { return m_port; }
    // The serialized path: "/a/b" for hierarchical URLs, the raw text for opaque ones (mailto:x).
    std::string path() const;
    bool has_opaque_path() const { return m_opaque; }
    // Without the leading '?' or '#'; absent when the URL has none, empty when it ends in a bare mark.
    const std::optional<std::string>& query() const { return m_query; }
    const std::optional<std::string>& fragment() const { return m_fragment; }
    // "scheme://host[:port]" for web schemes, "null" for every URL with an opaque origin.
    std::string origin() const;

    // http, https, ws, wss, ftp and file.
    bool is_special() const;

    friend bool operator==(const Url&, const Url&) = default;

private:
    friend class UrlParser;
    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<std::string> m_host;
    std::optional<std::uint16_t> m_port;
    // Path segments, or for an opaque path its whole text as the single element.
    std::vector<std::string> m_path;
    bool m_opaque = false;
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// True when `text` parses on its own as a URL whose scheme is http or https and that has a host.
// Leading and trailing spaces and control characters are ignored and the scheme's case does not
// matter, as in any URL parse; file paths, bare host names and other schemes answer false.
bool is_http_url(std::string_view text);

// Splits an application/x-www-form-urlencoded text (such as a URL's query) into its name/value
// pairs in order: '&' separates pairs, the first '=' separates name from value, '+' stands for a
// space and percent escapes are decoded; malformed UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace ombrix
