/*
 * Checks the access decision by itself, without windows or pages. Each test builds a small
 * capability by hand and gives check_access a command key and the origin of the call; back comes
 * either a grant with its scopes or the refusal text that a page would see. Plugin commands are
 * decided by matching the window's label against the entries, the program's own commands by
 * whether the page belongs to the application.
 */
#include "framework/acl.hpp"

#include <gtest/gtest.h>

using namespace ombrix::framework;

namespace {

// Each pattern is dereferenced unchecked, so the texts given must be valid patterns. Without a
// scope id the entry grants the command and adds no scope.
ResolvedEntry entry(std::vector<std::string> windows, std::optional<std::uint64_t> scope = {}) {
    ResolvedEntry e;
    for (const auto& w : windows) e.windows.push_back(*LabelPattern::create(w));
    e.scope_id = scope;
    return e;
}

// A small capability of this test's own: a few window commands, one command with two entries and a
// command scope, and a global scope for one plugin.
ResolvedCapability capability() {
    ResolvedCapability c;
    auto windows = std::vector<std::string>{"main", "source-window-*", "window-*"};
    c.allowed["plugin:window|show"] = {entry(windows)};
    // Both entries match the same windows, but only the second has a scope id. That id, 6, must be
    // a key of command_scopes below.
    c.allowed["plugin:opener|open_url"] = {entry(windows), entry(windows, 6)};
    c.allowed["plugin:fs|read_dir"] = {entry(windows)};
    c.command_scopes[6] = Scope{{nlohmann::json{{"url", "shareddocuments://*"}}}, {}};
    // Keyed by the plugin's name alone, so it goes with any granted command of that plugin.
    c.global_scopes["opener"] = Scope{{nlohmann::json{{"url", "https://*"}}}, {}};
    return c;
}

// A call from one of the application's pages: the third field says so, and it is false for the
// outside origin used below.
CallOrigin own_page(std::string label) { return {label, label, true, "ombrix://localhost/"}; }

}  // namespace

TEST(LabelPattern, MatchesTheWholeLabel) {
    struct Case { const char* pattern; const char* label; bool match; };
    // A star stands for any run of characters, also an empty one, and the rest must fit from the
    // first character to the last. In "abbc", a*b*c takes nothing for the first star and "b" for
    // the second; "acb" fails because no c follows its b.
    const Case cases[] = {
        {"main", "main", true},           {"main", "main2", false},       {"main", "xmain", false},
        {"window-*", "window-", true},    {"window-*", "window-4", true}, {"window-*", "source-window-2", false},
        {"source-window-*", "source-window-17", true},                    {"*", "", true},
        {"a*b*c", "abbc", true},          {"a*b*c", "acb", false},        {"*-x", "-x", true},
    };
    for (const auto& [pattern, label, match] : cases) {
        SCOPED_TRACE(std::string(pattern) + " / " + label);
        EXPECT_EQ(LabelPattern::create(pattern)->matches(label), match);
    }
}

TEST(AccessCheck, AllowsGrantedCommandsOnlyInMatchingWindows) {
    auto c = capability();
    for (const char* label : {"main", "window-4", "source-window-17", "window-"}) {
        SCOPED_TRACE(label);
        EXPECT_TRUE(check_access(c, "plugin:window|show", own_page(label)));
    }
    // No pattern covers "preview", and set_size below has no entry at all; both refusals read the
    // same.
    EXPECT_EQ(check_access(c, "plugin:window|show", own_page("preview")).error(),
              "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(check_access(c, "plugin:window|set_size", own_page("main")).error(),
              "Command plugin:window|set_size not allowed by ACL");
}

TEST(AccessCheck, OwnCommandsPassOnlyFromTheApplicationsPages) {
    auto c = capability();
    // A key without the plugin prefix needs no entry: read_log is not in the capability and passes
    // even from "preview", which no pattern matches.
    EXPECT_TRUE(check_access(c, "read_log", own_page("preview")));
    // The label "main" would match the patterns, so only the page's origin can be the reason for
    // these refusals.
    CallOrigin outside{"main", "main", false, "http://127.0.0.1:8000/"};
    EXPECT_EQ(check_access(c, "read_log", outside).error(), "Command read_log not allowed by ACL");
    EXPECT_EQ(check_access(c, "plugin:window|show", outside).error(),
              "Command plugin:window|show not allowed by ACL");
}

TEST(AccessCheck, HandsThePluginTheScopesOfEveryMatchingEntry) {
    auto c = capability();
    auto granted = check_access(c, "plugin:opener|open_url", own_page("main"));
    ASSERT_TRUE(granted);
    // Two entries match but one has no scope id, so a single scope is handed over.
    ASSERT_EQ(granted->command_scopes.size(), 1u);
    EXPECT_EQ(granted->command_scopes[0]->allow[0]["url"], "shareddocuments://*");
    ASSERT_TRUE(granted->global_scope);
    EXPECT_EQ(granted->global_scope->allow[0]["url"], "https://*");
    auto plain = check_access(c, "plugin:fs|read_dir", own_page("main"));
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->command_scopes.empty());
    // The only global scope belongs to "opener"; a plugin without one gets null, which is no
    // refusal.
    EXPECT_EQ(plain->global_scope, nullptr);
}

TEST(AccessCheck, ADeniedEntryRefusesAnAllowedCommand) {
    auto c = capability();
    // A denial counts only where its own pattern matches: "window-1" is both allowed and denied
    // and is refused, while "main" stays allowed.
    c.denied["plugin:window|show"] = {entry({"window-*"})};
    EXPECT_TRUE(check_access(c, "plugin:window|show", own_page("main")));
    EXPECT_FALSE(check_access(c, "plugin:window|show", own_page("window-1")));
}

TEST(AccessCheck, SplitsCommandKeysAtTheFirstBar) {
    auto name = split_plugin_command("plugin:mcp-bridge|list_windows");
    ASSERT_TRUE(name);
    EXPECT_EQ(name->plugin, "mcp-bridge");
    EXPECT_EQ(name->command, "list_windows");
    // Without a bar, or without the "plugin:" prefix as in the next line, there is no plugin
    // command and the result is empty.
    EXPECT_FALSE(split_plugin_command("plugin:window"));
    EXPECT_FALSE(split_plugin_command("read_log"));
}
