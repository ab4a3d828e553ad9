/*
 * Checks the embedded permission manifests and the expansion of permission names into command keys
 * and scopes. The first tests walk the whole table for counts, naming rules and members that lead
 * nowhere; the later ones pass names to `expand_permission` and compare what comes back. A name is
 * split at its last colon into manifest key and permission or set, and sets are followed down to
 * single permissions. One test sets the resulting default keys against the packaged capability,
 * and the last uses a made-up table with a cycle.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "context/capability.hpp"
#include "context/manifests.hpp"

namespace ombrix::context {
namespace {

// Unites the allowed keys of all permissions a name expands to, so a key allowed twice counts
// once; denied keys and scopes are left out. A name that does not expand records a failure and
// gives an empty set.
std::set<std::string> allowed_keys(std::string_view name, Platform platform = kThisPlatform) {
    auto expanded = expand_permission(manifests(), name, platform);
    EXPECT_TRUE(expanded.has_value()) << (expanded ? "" : expanded.error());
    std::set<std::string> keys;
    if (expanded)
        for (const auto& p : *expanded) keys.insert(p.allow.begin(), p.allow.end());
    return keys;
}

TEST(Manifests, HoldTheTwentyManifestsWithTheirCountsInKeyOrder) {
    struct Row {
        const char* key;
        size_t commands, permissions, sets, default_members;
    };
    // Rows must stand in the table's key order, because the loop steps through both side by side.
    const Row rows[] = {
        {"clipboard-manager", 7, 14, 0, 0}, {"core", 0, 0, 0, 9},         {"core:app", 16, 32, 0, 8},
        {"core:event", 4, 8, 0, 4},         {"core:image", 5, 10, 0, 5},  {"core:menu", 22, 44, 0, 22},
        {"core:path", 8, 16, 0, 8},         {"core:resources", 1, 2, 0, 1}, {"core:tray", 12, 24, 0, 12},
        {"core:webview", 18, 36, 0, 4},     {"core:window", 79, 158, 0, 28}, {"deep-link", 4, 8, 0, 1},
        {"dialog", 3, 10, 0, 3},            {"fs", 27, 136, 155, 3},       {"http", 5, 10, 0, 5},
        {"log", 1, 2, 0, 1},                {"mcp-bridge", 13, 26, 0, 13}, {"opener", 3, 7, 0, 3},
        {"updater", 4, 8, 0, 4},            {"window-state", 3, 6, 0, 3},
    };
    const auto& table = manifests();
    // Has to stop the test on a mismatch: with more rows than manifests, `it` would run past the
    // end of the table.
    ASSERT_EQ(table.size(), std::size(rows));
    auto it = table.begin();
    size_t commands = 0, permissions = 0, sets = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.key);
        // Stops at the first wrong key, since each later row would be compared with the wrong
        // manifest.
        ASSERT_EQ(it->first, row.key);
        const Manifest& m = it->second;
        EXPECT_EQ(m.commands.size(), row.commands);
        EXPECT_EQ(m.permissions.size(), row.permissions);
        EXPECT_EQ(m.sets.size(), row.sets);
        EXPECT_EQ(m.default_set.members.size(), row.default_members);
        EXPECT_EQ(m.default_set.identifier, "default");
        for (const auto& [id, p] : m.permissions) EXPECT_EQ(id, p.identifier);
        // Every member of every set names a permission or a set: qualified in `core`, bare elsewhere.
        auto check_members = [&](const PermissionSet& set) {
            for (const auto& member : set.members) {
                // `row.key` is a C string, so the `string_view` makes this a comparison of text
                // and not of pointers. Names in `core` reach into other manifests and need the
                // whole table, while bare names are looked up in the manifest at hand.
                if (row.key == std::string_view("core")) {
                    EXPECT_TRUE(expand_permission(table, member).has_value()) << member;
                } else {
                    EXPECT_TRUE(m.permissions.contains(member) || m.sets.contains(member)) << set.identifier << ": " << member;
                }
            }
        };
        check_members(m.default_set);
        for (const auto& [id, set] : m.sets) check_members(set);
        commands += m.commands.size(), permissions += m.permissions.size(), sets += m.sets.size();
        ++it;
    }
    EXPECT_EQ(commands, 235u);
    // An allow and a deny permission for each of the 235 commands make 470; fs has 82 more, dialog
    // 4 and opener 1.
    EXPECT_EQ(permissions, 557u);
    EXPECT_EQ(sets, 155u);
}

TEST(Manifests, EveryCommandHasItsAllowAndDenyPair) {
    for (const auto& [key, m] : manifests()) {
        for (const auto& command : m.commands) {
            std::string id = command;
            // Commands are spelled with underscores and permission identifiers with hyphens:
            // "write_text" belongs to "allow-write-text" and "deny-write-text".
            std::replace(id.begin(), id.end(), '_', '-');
            SCOPED_TRACE(key + ":" + id);
            ASSERT_TRUE(m.permissions.contains("allow-" + id));
            ASSERT_TRUE(m.permissions.contains("deny-" + id));
            EXPECT_EQ(m.permissions.at("deny-" + id).deny_commands, std::vector{command});
            EXPECT_TRUE(m.permissions.at("deny-" + id).allow_commands.empty());
            // Only the first command is compared because an allow permission may bring others
            // along: fs:allow-write-file also allows open and write. A deny permission names just
            // its own command.
            EXPECT_EQ(m.permissions.at("allow-" + id).allow_commands.front(), command);
        }
    }
}

TEST(Manifests, CoreDefaultExpandsToTheNinetyTwoDefaultCommandsThatTheCapabilityGrants) {
    auto keys = allowed_keys("core:default");
    // The sum of the per-plugin counts below: 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28.
    EXPECT_EQ(keys.size(), 92u);
    std::map<std::string, size_t> per_plugin;
    for (const auto& key : keys) per_plugin[key.substr(7, key.find('|') - 7)]++;
    EXPECT_EQ(per_plugin, (std::map<std::string, size_t>{{"app", 8}, {"event", 4}, {"image", 5}, {"menu", 22},
                                                          {"path", 8}, {"resources", 1}, {"tray", 12},
                                                          {"webview", 4}, {"window", 28}}));
    // For the plugins whose whole grant is their default set, the grants are exactly these keys.
    auto whole_default = [](const std::string& key) {
        auto plugin = key.substr(7, key.find('|') - 7);
        // window and webview are left out because the capability names further permissions for
        // them beside the default set, such as core:webview:allow-set-webview-zoom.
        return plugin == "app" || plugin == "event" || plugin == "image" || plugin == "menu" || plugin == "path" ||
               plugin == "resources" || plugin == "tray";
    };
    std::set<std::string> granted, defaults;
    for (const auto& [key, entries] : capability().allowed)
        if (whole_default(key)) granted.insert(key);
    for (const auto& key : keys)
        if (whole_default(key)) defaults.insert(key);
    EXPECT_EQ(granted, defaults);
}

TEST(Manifests, ExpandsNamesByTheirManifestAndLastColon) {
    struct Case {
        const char* name;
        std::set<std::string> allowed;
    };
    // "core:app:allow-exit" splits into manifest "core:app" and permission "allow-exit", and the
    // resulting key drops "core:". A permission need not share its name with a command, as
    // dialog:allow-ask shows by allowing message. The default set of clipboard-manager has no
    // members, so its empty result is a successful expansion.
    const Case cases[] = {
        {"clipboard-manager:default", {}},
        {"clipboard-manager:allow-write-text", {"plugin:clipboard-manager|write_text"}},
        {"core:app:allow-exit", {"plugin:app|exit"}},
        {"core:event:allow-emit-to", {"plugin:event|emit_to"}},
        {"core:webview:allow-set-webview-zoom", {"plugin:webview|set_webview_zoom"}},
        {"dialog:allow-ask", {"plugin:dialog|message"}},
        {"fs:allow-write-file", {"plugin:fs|write_file", "plugin:fs|open", "plugin:fs|write"}},
        {"fs:allow-read-text-file-lines", {"plugin:fs|read_text_file_lines", "plugin:fs|read_text_file_lines_next"}},
        {"core:image:allow-new", {"plugin:image|new"}},
        {"core:menu:allow-new", {"plugin:menu|new"}},
        {"core:tray:allow-new", {"plugin:tray|new"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(allowed_keys(c.name), c.allowed);
    }
    EXPECT_EQ(allowed_keys("core:webview:default").size(), 4u);

    auto deny = expand_permission(manifests(), "core:menu:deny-set-as-windows-menu-for-nsapp");
    ASSERT_TRUE(deny.has_value());
    ASSERT_EQ(deny->size(), 1u);
    // Denied commands arrive in their own list and use the same key form as allowed ones.
    EXPECT_EQ(deny->front().deny, std::vector<std::string>{"plugin:menu|set_as_windows_menu_for_nsapp"});
    EXPECT_TRUE(deny->front().allow.empty());

    // `core` has no permissions of its own, and cutting at the first colon would find nothing.
    EXPECT_FALSE(expand_permission(manifests(), "core:allow-exit").has_value());
    // Without a colon there is no manifest key to look in.
    EXPECT_FALSE(expand_permission(manifests(), "default").has_value());
}

TEST(Manifests, SetsOfTheFileSystemReachTheirGrantAndScopeAndWebviewDataOnlyOnItsPlatform) {
    auto write = expand_permission(manifests(), "fs:allow-document-write-recursive");
    ASSERT_TRUE(write.has_value());
    ASSERT_EQ(write->size(), 11u);  // the ten permissions of write-all, then the scope
    // The result keeps the order in which members are met, so the commands come before the scope.
    EXPECT_EQ(write->front().identifier, "allow-mkdir");
    EXPECT_EQ(write->back().identifier, "scope-document-recursive");
    EXPECT_EQ(write->back().allow_scope,
              (std::vector<nlohmann::json>{{{"path", "$DOCUMENT"}}, {{"path", "$DOCUMENT/**"}}}));

    auto app_index = expand_permission(manifests(), "fs:scope-app-index");
    ASSERT_TRUE(app_index.has_value());
    EXPECT_EQ(app_index->front().allow_scope.size(), 5u);

    // The platform is passed in, so both variants are tested on whichever system runs this. Each
    // expansion yields a single permission, the one for the platform asked for.
    for (auto [platform, first, count] : {std::tuple{Platform::Linux, "$APPLOCALDATA/CacheStorage/**", 9u},
                                          std::tuple{Platform::Windows, "$APPLOCALDATA/EBWebView/**", 1u}}) {
        auto deny = expand_permission(manifests(), "fs:deny-default", platform);
        ASSERT_TRUE(deny.has_value());
        ASSERT_EQ(deny->size(), 1u);
        ASSERT_EQ(deny->front().deny_scope.size(), count);
        EXPECT_EQ(deny->front().deny_scope.front(), (nlohmann::json{{"path", first}}));
    }
}

TEST(Manifests, ASetThatLeadsBackToItselfFailsInsteadOfRecursing) {
    ManifestTable table;
    // The walk goes from default to a, to b and back to a. The error names a, the set that is
    // reached a second time while it is still being expanded.
    table["loop"].default_set = {"default", "", {"a"}};
    table["loop"].sets["a"] = {"a", "", {"b"}};
    table["loop"].sets["b"] = {"b", "", {"a"}};
    auto expanded = expand_permission(table, "loop:default");
    ASSERT_FALSE(expanded.has_value());
    EXPECT_EQ(expanded.error(), "permission set loop:a leads back to itself");
}

}  // namespace
}  // namespace ombrix::context
