/*
 * Rebuilds the packaged capability from a list of named permissions and checks that both agree in
 * windows, command keys, entries and scopes. `resolve` expands each name through the manifests,
 * then files the result under allowed or denied keys, numbered command scopes or a plugin's global
 * scope. Order matters throughout, because scope ids follow the order of `kGrants` and scope lists
 * are compared element by element. The second test pins the totals and a few chosen entries of the
 * packaged data.
 */
#include <gtest/gtest.h>

#include <set>

#include "context/capability.hpp"
#include "context/manifests.hpp"

namespace ombrix::context {
namespace {

// One permission named by the capability, with scope entries given beside the name.
struct Grant {
    std::string name;
    std::vector<nlohmann::json> scope = {};
};

std::vector<nlohmann::json> urls(std::initializer_list<const char*> patterns) {
    std::vector<nlohmann::json> out;
    for (auto p : patterns) out.push_back({{"url", p}});
    return out;
}

// The permissions from which the packaged capability was resolved.
const std::vector<Grant> kGrants = {
    {"core:default"},
    {"core:window:allow-close"},
    {"core:window:allow-set-focus"},
    {"core:window:allow-set-min-size"},
    {"core:window:allow-set-theme"},
    {"core:window:allow-set-title"},
    {"core:window:allow-show"},
    {"core:window:allow-start-dragging"},
    {"core:window:allow-unminimize"},
    {"core:webview:allow-set-webview-zoom"},
    {"clipboard-manager:allow-write-text"},
    {"dialog:default"},
    {"fs:allow-mkdir"},
    {"fs:allow-read-dir"},
    {"fs:allow-remove"},
    {"fs:allow-stat"},
    {"fs:allow-write-file"},
    {"fs:scope", {{{"path", "$DOCUMENT/Ombrix"}}, {{"path", "$DOCUMENT/Ombrix/**"}}}},
    {"http:default", urls({"http://*:*", "https://*:*"})},
    {"opener:default"},
    {"opener:allow-open-url", urls({"shareddocuments://*"})},
    {"mcp-bridge:default"},
};

// Resolves grants the way the capability was resolved: the commands of a permission become entries
// of their keys; scope entries given with a permission that names commands become one command scope
// per permission, numbered in the order they are met; entries of permissions without commands join
// their plugin's global scope.
CapabilityData resolve(const std::vector<Grant>& grants) {
    CapabilityData c;
    c.windows = {"main", "source-window-*", "window-*"};
    std::uint64_t next_scope = 1;
    for (const auto& grant : grants) {
        auto expanded = expand_permission(manifests(), grant.name);
        EXPECT_TRUE(expanded.has_value()) << grant.name;
        // A name that does not expand is recorded as a failure and passed over, so the remaining
        // grants are still resolved and compared.
        if (!expanded) continue;
        for (const auto& p : *expanded) {
            auto scope = p.allow_scope;
            // The permission's own scope entries come first and those given with the grant follow;
            // the comparison with the packaged lists depends on this order.
            scope.insert(scope.end(), grant.scope.begin(), grant.scope.end());
            if (p.allow.empty() && p.deny.empty()) {
                // Global scopes are keyed by the plugin's short name, as in the command keys:
                // "core:window" becomes "window", while "fs" stays as it is.
                std::string plugin = p.manifest_key.starts_with("core:") ? p.manifest_key.substr(5) : p.manifest_key;
                auto& global = c.global_scopes[plugin];
                global.allow.insert(global.allow.end(), scope.begin(), scope.end());
                global.deny.insert(global.deny.end(), p.deny_scope.begin(), p.deny_scope.end());
                continue;
            }
            EntryData entry;
            if (!scope.empty()) {
                // Only permissions that carry scope entries use up a number. Changing the order of
                // the scoped grants in `kGrants` therefore changes the ids that are compared with
                // the packaged ones.
                entry.scope_id = next_scope++;
                c.command_scopes[*entry.scope_id] = ScopeData{scope, {}};
            }
            auto add = [&](auto& map, const std::string& key) {
                auto& entries = map[key];
                // Two permissions that allow the same command without a scope leave one entry. An
                // entry with a scope id differs from the plain one, so both are kept, as for
                // plugin:opener|open_url.
                if (std::ranges::find(entries, entry) == entries.end()) entries.push_back(entry);
            };
            for (const auto& key : p.allow) add(c.allowed, key);
            for (const auto& key : p.deny) add(c.denied, key);
        }
    }
    return c;
}

TEST(Capability, ExpandingItsPermissionsReproducesTheKeysEntriesAndScopes) {
    const CapabilityData& packaged = capability();
    CapabilityData resolved = resolve(kGrants);
    EXPECT_EQ(resolved.windows, packaged.windows);

    std::vector<std::string> packaged_keys, resolved_keys;
    for (const auto& [key, _] : packaged.allowed) packaged_keys.push_back(key);
    for (const auto& [key, _] : resolved.allowed) resolved_keys.push_back(key);
    // The values are compared below by walking the packaged keys alone, so a surplus key on the
    // resolved side would show up only here.
    EXPECT_EQ(resolved_keys, packaged_keys);
    for (const auto& [key, entries] : packaged.allowed) {
        SCOPED_TRACE(key);
        EXPECT_EQ(resolved.allowed[key], entries);
    }
    EXPECT_TRUE(resolved.denied.empty());
    EXPECT_TRUE(packaged.denied.empty());

    // Equal sizes are required first because the loop visits only packaged ids. An id missing on
    // the resolved side is created by `operator[]` and compares as an empty scope.
    ASSERT_EQ(resolved.command_scopes.size(), packaged.command_scopes.size());
    for (const auto& [id, scope] : packaged.command_scopes) {
        SCOPED_TRACE(id);
        EXPECT_EQ(resolved.command_scopes[id].allow, scope.allow);
        EXPECT_EQ(resolved.command_scopes[id].deny, scope.deny);
    }
    ASSERT_EQ(resolved.global_scopes.size(), packaged.global_scopes.size());
    for (const auto& [plugin, scope] : packaged.global_scopes) {
        SCOPED_TRACE(plugin);
        EXPECT_EQ(resolved.global_scopes[plugin].allow, scope.allow);
        EXPECT_EQ(resolved.global_scopes[plugin].deny, scope.deny);
    }
}

TEST(Capability, HoldsItsCountsAndTheScopedEntries) {
    const CapabilityData& c = capability();
    std::set<std::string> plugins;
    size_t entries = 0;
    for (const auto& [key, list] : c.allowed) {
        // "plugin:" is 7 characters long, so this cuts out the name between it and the bar:
        // "plugin:fs|open" gives "fs".
        plugins.insert(key.substr(7, key.find('|') - 7));
        entries += list.size();
    }
    EXPECT_EQ(plugins.size(), 15u);
    EXPECT_EQ(c.allowed.size(), 132u);
    // One more than the number of keys, since plugin:opener|open_url has two entries.
    EXPECT_EQ(entries, 133u);
    EXPECT_EQ(c.command_scopes.size(), 6u);
    size_t scope_entries = 0;
    for (const auto& [_, s] : c.command_scopes) scope_entries += s.allow.size() + s.deny.size();
    // The five members of http:default take two URL patterns each, which makes 10 in scopes 1 to
    // 5; the single shareddocuments pattern in scope 6 is the eleventh.
    EXPECT_EQ(scope_entries, 11u);
    // Two document paths for fs and four entries for opener.
    EXPECT_EQ(c.global_scopes.at("fs").allow.size() + c.global_scopes.at("opener").allow.size(), 6u);
    EXPECT_FALSE(c.check_app_commands);

    EXPECT_EQ(c.allowed.at("plugin:http|fetch_send"), std::vector{EntryData{3}});
    EXPECT_EQ(c.allowed.at("plugin:opener|open_url"), (std::vector{EntryData{}, EntryData{6}}));
    EXPECT_EQ(c.command_scopes.at(6).allow, urls({"shareddocuments://*"}));
    // These plugins have manifests, but `kGrants` names none of their permissions. The closing bar
    // in the prefix keeps "log" from matching a longer plugin name that starts the same way.
    for (auto absent : {"deep-link", "log", "updater", "window-state"})
        for (const auto& [key, _] : c.allowed) EXPECT_FALSE(key.starts_with(std::string("plugin:") + absent + "|"));
}

}  // namespace
}  // namespace ombrix::context
