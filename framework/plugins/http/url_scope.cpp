/*
 * Decides which URLs a request may go to. Each pattern text is split into scheme, host, port and
 * the rest, the last three being globs, and a URL must satisfy every part. A scope holds allow and
 * deny patterns built from configuration entries, and a deny match outweighs any allow match.
 */
#include "framework/plugins/http/url_scope.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "framework/plugins/glob/glob.hpp"

namespace ombrix::plugins::http {

Result<UrlPattern> UrlPattern::create(std::string_view text) {
    auto invalid = [&] { return fail(fmt::format("invalid URL pattern `{}`", text)); };
    UrlPattern pattern;
    pattern.m_text = text;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return invalid();
    pattern.m_scheme = text.substr(0, colon);
    std::ranges::transform(pattern.m_scheme, pattern.m_scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    auto rest = text.substr(colon + 1);
    if (!rest.starts_with("//")) {
        // Without `//` there is no host or port, and the rest is everything after the colon.
        pattern.m_rest = std::string(rest);
        return pattern;
    }
    pattern.m_authority = true;
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    // With no slash `m_rest` stays unset, which later admits every path.
    if (slash != std::string_view::npos) pattern.m_rest = std::string(rest.substr(slash));
    // The port follows the last colon that is not inside an IPv6 address's brackets.
    auto bracket = authority.rfind(']');
    auto port_colon = authority.rfind(':');
    // In `[::1]:8080` the last colon, at 5, lies after the bracket at 4 and starts a port. In
    // `[::1]` it is at 2, so there is none.
    if (port_colon != std::string_view::npos && (bracket == std::string_view::npos || port_colon > bracket)) {
        pattern.m_port = std::string(authority.substr(port_colon + 1));
        authority = authority.substr(0, port_colon);
    }
    if (authority.empty()) return invalid();
    pattern.m_host = std::string(authority);
    std::ranges::transform(pattern.m_host, pattern.m_host.begin(), [](unsigned char c) { return std::tolower(c); });
    return pattern;
}

bool UrlPattern::matches(const Url& url) const {
    if (url.scheme() != m_scheme) return false;
    if (!m_authority) {
        auto href = url.href();
        // Skips the scheme and its colon: `data:text/plain` is compared from index 5, as
        // `text/plain`.
        return glob_match(m_rest.value_or("*"), std::string_view(href).substr(m_scheme.size() + 1));
    }
    if (!url.host() || url.host()->empty() || !glob_match(m_host, *url.host())) return false;
    if (url.port()) {
        // A URL with an explicit port needs a port in the pattern; leaving it out does not mean
        // any port.
        if (!m_port || !glob_match(*m_port, std::to_string(*url.port()))) return false;
    } else if (m_port && !glob_match(*m_port, "")) {
        // A URL on its scheme's default port matches only a port glob that admits any port.
        return false;
    }
    return !m_rest || glob_match(*m_rest, url.path());
}

// One invalid pattern fails the whole scope, so a mistyped deny entry is not silently lost.
Result<UrlScope> UrlScope::from_patterns(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
    UrlScope scope;
    for (const auto& text : allow) scope.m_allow.push_back(TRY(UrlPattern::create(text)));
    for (const auto& text : deny) scope.m_deny.push_back(TRY(UrlPattern::create(text)));
    return scope;
}

Result<UrlScope> UrlScope::create(const std::vector<nlohmann::json>& allow, const std::vector<nlohmann::json>& deny) {
    auto patterns = [](const std::vector<nlohmann::json>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) {
            // Entries that are neither a string nor an object with a string `url` are skipped
            // without an error.
            if (entry.is_object() && entry.contains("url") && entry["url"].is_string())
                out.push_back(entry["url"].get<std::string>());
            else if (entry.is_string())
                out.push_back(entry.get<std::string>());
        }
        return out;
    };
    return from_patterns(patterns(allow), patterns(deny));
}

// An empty allow list admits nothing.
bool UrlScope::allows(const Url& url) const {
    auto hit = [&](const UrlPattern& pattern) { return pattern.matches(url); };
    return !std::ranges::any_of(m_deny, hit) && std::ranges::any_of(m_allow, hit);
}

}  // namespace ombrix::plugins::http
