/*
 * Decides whether a page's command call goes through and collects the scopes that go with it.
 * check_access() looks the command up by its full text, first among the denied entries and then
 * among the allowed ones, and entry_fits() tests each entry against the caller's page and labels
 * with LabelPattern globs. Scopes are returned as pointers into the capability, so that object
 * must outlive the result.
 */
#include "framework/acl.hpp"

#include <fmt/format.h>

namespace ombrix::framework {

namespace {

// Page and label must both fit, but one matching window or webview label is enough; an entry with
// both lists empty fits no call.
bool entry_fits(const ResolvedEntry& entry, const CallOrigin& origin) {
    if (entry.local) {
        if (!origin.local) return false;
    } else {
        auto url = LabelPattern::create(entry.remote_url);
        if (!url || !url->matches(origin.url)) return false;
    }
    for (const auto& pattern : entry.windows)
        if (pattern.matches(origin.window_label)) return true;
    for (const auto& pattern : entry.webviews)
        if (pattern.matches(origin.webview_label)) return true;
    return false;
}

std::string not_allowed(std::string_view command) { return fmt::format("Command {} not allowed by ACL", command); }

}  // namespace

Result<LabelPattern> LabelPattern::create(std::string_view pattern) {
    // Starting with one part means front() and back() exist even for an empty pattern. Each star
    // adds a part: `main-*` gives `main-` and an empty one.
    std::vector<std::string> parts(1);
    for (char c : pattern) {
        if (c == '*') parts.emplace_back();
        else parts.back().push_back(c);
    }
    return LabelPattern(std::string(pattern), std::move(parts));
}

bool LabelPattern::matches(std::string_view label) const {
    // parts[0] must start the label and parts.back() must end it; the runs in between are found
    // greedily from the left, which is enough for stars that match any run.
    if (m_parts.size() == 1) return label == m_parts[0];
    const std::string& first = m_parts.front();
    const std::string& last = m_parts.back();
    // Keeps start and end from sharing characters: `ab*ba` must not match `aba`, 3 characters
    // against 4. It also keeps the length computed below from wrapping around.
    if (label.size() < first.size() + last.size()) return false;
    if (!label.starts_with(first) || !label.ends_with(last)) return false;
    std::string_view middle = label.substr(first.size(), label.size() - first.size() - last.size());
    for (std::size_t i = 1; i + 1 < m_parts.size(); ++i) {
        auto at = middle.find(m_parts[i]);
        if (at == std::string_view::npos) return false;
        middle.remove_prefix(at + m_parts[i].size());
    }
    return true;
}

std::optional<PluginCommandName> split_plugin_command(std::string_view command) {
    static constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return std::nullopt;
    auto rest = command.substr(prefix.size());
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return std::nullopt;
    return PluginCommandName{rest.substr(0, bar), rest.substr(bar + 1)};
}

Result<GrantedScopes> check_access(const ResolvedCapability& capability, std::string_view command,
                                   const CallOrigin& origin) {
    bool own = !command.starts_with("plugin:");
    if (own && origin.local && !capability.check_app_commands) return GrantedScopes{};

    auto key = std::string(command);
    if (auto denied = capability.denied.find(key); denied != capability.denied.end())
        for (const auto& entry : denied->second)
            if (entry_fits(entry, origin)) return fail(not_allowed(command));

    auto allowed = capability.allowed.find(key);
    if (allowed == capability.allowed.end()) return fail(not_allowed(command));
    GrantedScopes granted;
    bool any = false;
    for (const auto& entry : allowed->second) {
        if (!entry_fits(entry, origin)) continue;
        any = true;
        // An entry without a scope still allows the call, so `any` is tracked apart from the
        // collected scopes.
        if (entry.scope_id)
            if (auto scope = capability.command_scopes.find(*entry.scope_id); scope != capability.command_scopes.end())
                granted.command_scopes.push_back(&scope->second);
    }
    if (!any) return fail(not_allowed(command));
    // Global scopes are keyed by the plugin part of the command, so `plugin:window|show` looks up
    // `window`, not `core:window`.
    if (auto name = split_plugin_command(command))
        if (auto global = capability.global_scopes.find(std::string(name->plugin)); global != capability.global_scopes.end())
            granted.global_scope = &global->second;
    return granted;
}

}  // namespace ombrix::framework
