#pragma once
// URL scopes: patterns matched against a parsed URL component by component. "https://*:*" reads as
// scheme `https`, any host, any port; a URL without an explicit port matches a port glob of `*`. A
// pattern without a port admits only URLs without one, and a pattern without a path admits any path.
// Patterns of schemes without an authority ("mailto:*") glob over everything after the colon.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.hpp"
#include "base/url/url.hpp"

namespace ombrix::plugins::http {

class UrlPattern {
public:
    static Result<UrlPattern> create(std::string_view pattern);
    bool matches(const Url& url) const;
    const std::string& text() const { return m_text; }

private:
    UrlPattern() = default;
    std::string m_text;
    std::string m_scheme;
    bool m_authority = false;
    std::string m_host;
    std::optional<std::string> m_port;
    std::optional<std::string> m_rest;  // the path glob, or for opaque URLs everything after the colon
};

class UrlScope {
public:
    // From scope entries {"url": pattern}; entries of other forms are skipped.
    static Result<UrlScope> create(const std::vector<nlohmann::json>& allow, const std::vector<nlohmann::json>& deny);
    static Result<UrlScope> from_patterns(const std::vector<std::string>& allow, const std::vector<std::string>& deny);
    // Allowed by some pattern and denied by none.
    bool allows(const Url& url) const;

private:
    std::vector<UrlPattern> m_allow, m_deny;
};

}  // namespace ombrix::plugins::http
