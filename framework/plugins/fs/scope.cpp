/*
 * Decides which absolute paths are allowed. Patterns are parsed once into components, with their
 * literal start resolved through links; a path to check is resolved in the same way, split, and
 * matched component by component. FsScope::check asks denials, allow patterns and run-time grants
 * in that order. All of these lie in one State behind a shared mutex: checks read it side by side,
 * while grant and on_grant take it alone.
 */
#include "framework/plugins/fs/scope.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/folders/folders.hpp"
#include "framework/plugins/glob/glob.hpp"

namespace ombrix::plugins::fs {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kDocumentsPattern = "$DOCUMENT/Ombrix/**";

bool has_glob(std::string_view component) { return component.find_first_of("*?") != std::string_view::npos; }

// /home/a/b/ gives home, a and b: the root is left out and the empty part after a closing slash is
// dropped, so both spellings compare equal.
std::vector<std::string> split_components(const stdfs::path& absolute) {
    std::vector<std::string> parts;
    for (const auto& part : absolute.relative_path()) {
        if (!part.empty()) parts.push_back(part.string());
    }
    return parts;
}

// A folder as the scope compares it: with its links resolved, like the paths matched against it.
stdfs::path canonical_folder(const stdfs::path& folder) {
    std::error_code error;
    auto resolved = stdfs::weakly_canonical(folder.lexically_normal(), error);
    return error ? folder.lexically_normal() : resolved;
}

// Whether `path` is `folder` or lies under it, compared by whole components.
bool is_within(const stdfs::path& path, const stdfs::path& folder) {
    // /a/b holds /a/b/c but not /a/bc, which a comparison of text prefixes would accept.
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

}  // namespace

std::string forbidden_text(std::string_view path) { return fmt::format("forbidden path: {}", path); }

Result<stdfs::path> resolve_variable(std::string_view name) {
    if (name == "DOCUMENT") return folders::documents_folder();
    if (name == "HOME") return folders::home_folder();
    if (name == "TEMP") return folders::temporary_folder();
    if (name == "APPCONFIG") return folders::config_folder();
    if (name == "APPDATA" || name == "APPLOCALDATA") return folders::data_folder();
    if (name == "APPCACHE") return folders::cache_folder();
    return fail(fmt::format("unknown path variable ${}", name));
}

Result<stdfs::path> resolve_path(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail(forbidden_text(text));
    stdfs::path path(text);
    if (!path.is_absolute()) return fail(forbidden_text(text));
    std::error_code error;
    // `..` is removed as text before links are resolved, so /x/link/../y means /x/y wherever link
    // points. The kernel would read it differently, which is why callers must use the path
    // returned here and not the text.
    auto resolved = stdfs::weakly_canonical(path.lexically_normal(), error);
    if (error) return fail(forbidden_text(text));
    return resolved;
}

PathPattern PathPattern::from_literal_prefix(std::string text, const stdfs::path& prefix, std::vector<Component> rest) {
    std::vector<Component> components;
    // Prefix components become literals, so a `*` in a real folder name matches only itself. Links
    // are resolved once, here; a link changed later does not change the pattern.
    for (auto& part : split_components(canonical_folder(prefix)))
        components.push_back({Component::Kind::Literal, std::move(part)});
    for (auto& component : rest) components.push_back(std::move(component));
    return PathPattern(std::move(text), std::move(components));
}

Result<PathPattern> PathPattern::create(std::string_view pattern) {
    auto invalid = [&] { return fail(fmt::format("invalid path pattern `{}`", pattern)); };
    if (pattern.find('\0') != std::string_view::npos) return invalid();

    stdfs::path prefix;
    std::string_view rest = pattern;
    if (rest.starts_with('$')) {
        auto end = rest.find('/');
        auto name = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
        prefix = TRY(resolve_variable(name));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    } else if (rest.starts_with('/')) {
        prefix = "/";
    } else {
        return invalid();
    }

    // Plain components extend the literal prefix until the first component with a wildcard.
    std::vector<Component> globbed;
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('/', start);
        if (end == std::string_view::npos) end = rest.size();
        auto part = rest.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (globbed.empty() && !has_glob(part)) {
            prefix /= part;
            continue;
        }
        // Resolved paths hold no `..`, so one after a wildcard could never match; the whole
        // pattern is refused instead.
        if (part == "..") return invalid();
        if (part == "**") globbed.push_back({Component::Kind::AnyDepth, {}});
        else if (has_glob(part)) globbed.push_back({Component::Kind::Glob, std::string(part)});
        else globbed.push_back({Component::Kind::Literal, std::string(part)});
    }
    return from_literal_prefix(std::string(pattern), prefix, std::move(globbed));
}

PathPattern PathPattern::literal(const stdfs::path& path, Depth depth) {
    std::vector<Component> rest;
    if (depth == Depth::Tree) rest.push_back({Component::Kind::AnyDepth, {}});
    return from_literal_prefix(path.string(), path, std::move(rest));
}

bool PathPattern::matches(const stdfs::path& resolved) const {
    // The budget bounds the backtracking of several `**` in one pattern.
    int budget = 100000;
    // One counter is shared by the whole recursion; when it runs out the answer is no match.
    return match_from(0, split_components(resolved), 0, budget);
}

bool PathPattern::match_from(std::size_t pi, const std::vector<std::string>& parts, std::size_t ti, int& budget) const {
    while (pi < m_components.size()) {
        if (--budget <= 0) return false;
        const auto& component = m_components[pi];
        if (component.kind == Component::Kind::AnyDepth) {
            for (std::size_t skip = ti; skip <= parts.size(); ++skip) {
                if (match_from(pi + 1, parts, skip, budget)) return true;
            }
            return false;
        }
        if (ti >= parts.size()) return false;
        bool ok = component.kind == Component::Kind::Literal ? component.text == parts[ti]
                                                             : glob_match(component.text, parts[ti], Wildcards::StarAndQuestion);
        if (!ok) return false;
        ++pi;
        ++ti;
    }
    return ti == parts.size();
}

Result<FsScope> FsScope::from_patterns(const std::vector<std::string>& allow, const std::vector<std::string>& deny) {
    FsScope scope;
    // One pattern that cannot be parsed fails the whole scope instead of being left out. No lock
    // is needed, as no other thread has the scope yet.
    for (const auto& text : allow) scope.m_state->allow.push_back(TRY(PathPattern::create(text)));
    for (const auto& text : deny) scope.m_state->deny.push_back(TRY(PathPattern::create(text)));
    return scope;
}

Result<FsScope> FsScope::create(const std::vector<nlohmann::json>& allow, const std::vector<nlohmann::json>& deny) {
    auto patterns = [](const std::vector<nlohmann::json>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) {
            // A bare string is taken as a pattern just like an object's path.
            if (entry.is_object() && entry.contains("path") && entry["path"].is_string())
                out.push_back(entry["path"].get<std::string>());
            else if (entry.is_string())
                out.push_back(entry.get<std::string>());
        }
        return out;
    };
    return from_patterns(patterns(allow), patterns(deny));
}

Result<stdfs::path> FsScope::check(std::string_view path) const {
    auto resolved = TRY(resolve_path(path));
    std::shared_lock lock(m_state->mutex);
    auto hit = [&](const PathPattern& pattern) { return pattern.matches(resolved); };
    // Denials come first, so neither an allow pattern nor a grant can win over one.
    if (std::ranges::any_of(m_state->deny, hit)) return fail(forbidden_text(path));
    if (std::ranges::any_of(m_state->allow, hit)) return resolved;
    for (const auto& grant : m_state->grants) {
        stdfs::path granted(grant.path);
        if (resolved == granted) return resolved;
        // A Directory grant of /a/b allows /a/b and /a/b/c but not /a/b/c/d; a Tree grant allows
        // all three.
        if (grant.kind == Grant::Kind::Directory && resolved.parent_path() == granted) return resolved;
        if (grant.kind == Grant::Kind::Tree && is_within(resolved, granted)) return resolved;
    }
    return fail(forbidden_text(path));
}

Status FsScope::grant(const Grant& requested) {
    Grant grant = requested;
    // Stored resolved, because check compares grants with resolved paths; two spellings of one
    // path then count as a duplicate below.
    grant.path = TRY(resolve_path(requested.path)).string();
    std::function<void(const std::vector<Grant>&)> listener;
    std::vector<Grant> all;
    {
        std::unique_lock lock(m_state->mutex);
        // A duplicate returns before the listener is told. The kind is compared too, so File and
        // Tree on one path are two grants.
        if (std::ranges::find(m_state->grants, grant) != m_state->grants.end()) return {};
        m_state->grants.push_back(grant);
        listener = m_state->listener;
        all = m_state->grants;
    }
    // The listener runs outside the lock, so it may read the scope again.
    if (listener) listener(all);
    return {};
}

std::vector<Grant> FsScope::grants() const {
    std::shared_lock lock(m_state->mutex);
    return m_state->grants;
}

void FsScope::on_grant(std::function<void(const std::vector<Grant>&)> listener) {
    std::unique_lock lock(m_state->mutex);
    // Replaces any earlier listener. Grants made before are not reported now; they come in the
    // full list sent with the next new grant.
    m_state->listener = std::move(listener);
}

Status check_path_access(const FsScope& scope, std::string_view path) {
    auto documents = TRY(FsScope::from_patterns({std::string(kDocumentsPattern)}, {}));
    // Each scope resolves the path itself, and the documents scope is asked only when the first
    // refuses.
    if (scope.allows(path) || documents.allows(path)) return {};
    return fail(fmt::format("Divude doesn't have access to {}", path));
}

}  // namespace ombrix::plugins::fs
