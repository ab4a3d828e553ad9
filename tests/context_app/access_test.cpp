/*
 * Tests the capability and the assets in the form the framework takes them. `check_access`
 * receives the resolved capability, a command key and the origin of the call, and returns either
 * the scopes that apply or a refusal text. The tests cover the window labels, the scopes handed
 * over, and pages from outside the application; the last one asks the asset source for the content
 * type of several paths.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "context/framework/access.hpp"

namespace ombrix::context {
const AssetTableData& app_test_pages();

namespace {

// Describes a call from one of the application's own pages, with the window and its webview
// sharing one label. Being local is what sets it apart from the outside origin used further down.
framework::CallOrigin own_page(std::string label) {
    return {.window_label = label, .webview_label = label, .local = true, .url = "ombrix://localhost/index.html"};
}

TEST(Access, GrantsTheTableToEveryWindowLabelThatWindowCreationGivesOut) {
    auto capability = resolved_capability();
    ASSERT_TRUE(capability.has_value()) << capability.error();
    struct Case {
        const char* key;
        const char* label;
        bool allowed;
    };
    // The last row differs from the plugin rows: read_log carries no plugin prefix and is allowed
    // from "preview", a label that is refused for plugin:window|show.
    const Case cases[] = {
        {"plugin:window|show", "main", true},
        {"plugin:window|show", "window-4", true},
        {"plugin:window|show", "source-window-17", true},
        {"plugin:window|show", "window-", true},
        {"plugin:window|show", "source-window-2", true},
        {"plugin:window|show", "preview", false},
        {"plugin:window|show", "main-2", false},
        {"plugin:window|set_size", "main", false},
        {"plugin:window|set_size", "window-1", false},
        {"plugin:fs|read_file", "main", false},
        {"plugin:fs|read_dir", "main", true},
        {"plugin:log|log", "main", false},
        {"plugin:mcp-bridge|list_windows", "main", true},
        {"read_log", "preview", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} from {}", c.key, c.label));
        auto result = framework::check_access(*capability, c.key, own_page(c.label));
        EXPECT_EQ(result.has_value(), c.allowed);
        if (!c.allowed) {
            EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", c.key));
        }
    }
}

TEST(Access, HandsThePluginItsCommandAndGlobalScopes) {
    auto capability = resolved_capability();
    ASSERT_TRUE(capability.has_value());

    auto fetch = framework::check_access(*capability, "plugin:http|fetch", own_page("main"));
    ASSERT_TRUE(fetch.has_value());
    // Required before the element is read, because indexing an empty vector is undefined.
    ASSERT_EQ(fetch->command_scopes.size(), 1u);
    EXPECT_EQ(fetch->command_scopes[0]->allow, (std::vector<nlohmann::json>{{{"url", "http://*:*"}}, {{"url", "https://*:*"}}}));

    auto open_url = framework::check_access(*capability, "plugin:opener|open_url", own_page("window-2"));
    ASSERT_TRUE(open_url.has_value());
    // The packaged capability holds two entries for this command, one plain and one with a scope
    // id; only the second adds a scope here.
    ASSERT_EQ(open_url->command_scopes.size(), 1u);
    EXPECT_EQ(open_url->command_scopes[0]->allow, (std::vector<nlohmann::json>{{{"url", "shareddocuments://*"}}}));
    ASSERT_NE(open_url->global_scope, nullptr);
    // The opener's global scope arrives beside the command scope and is not merged into it.
    EXPECT_EQ(open_url->global_scope->allow.size(), 4u);

    auto read_dir = framework::check_access(*capability, "plugin:fs|read_dir", own_page("main"));
    ASSERT_TRUE(read_dir.has_value());
    // Checked for null first because the next step reads through the pointer.
    ASSERT_NE(read_dir->global_scope, nullptr);
    EXPECT_EQ(read_dir->global_scope->allow,
              (std::vector<nlohmann::json>{{{"path", "$DOCUMENT/Ombrix"}}, {{"path", "$DOCUMENT/Ombrix/**"}}}));
}

TEST(Access, RefusesEveryCommandToPagesThatAreNotTheApplicationsOwn) {
    auto capability = resolved_capability();
    ASSERT_TRUE(capability.has_value());
    // "main" is a label the capability accepts, so the refusal can come only from the page not
    // being local. read_log, open to any label tried above, is refused here too.
    framework::CallOrigin outside{.window_label = "main", .webview_label = "main", .local = false, .url = "https://example.org/"};
    for (auto key : {"plugin:window|show", "plugin:http|fetch", "read_log"}) {
        SCOPED_TRACE(key);
        auto result = framework::check_access(*capability, key, outside);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), fmt::format("Command {} not allowed by ACL", key));
    }
}

TEST(Access, AssetSourceAnswersRoutesWithTheMainPageAndItsType) {
    auto source = asset_source(AssetTable(app_test_pages()));
    struct Case {
        const char* path;
        const char* mime;
    };
    // The type follows the file that is served and not the path asked for: "/dashboards/x" has no
    // extension and falls back to the main page, so it is text/html.
    for (auto c : {Case{"/", "text/html"}, Case{"/dashboards/x", "text/html"}, Case{"/sw.js", "text/javascript"},
                   Case{"/a b.txt", "text/plain"}, Case{"/.well-known/assetlinks.json", "application/json"}}) {
        SCOPED_TRACE(c.path);
        auto asset = source->get(c.path);
        ASSERT_TRUE(asset.has_value());
        EXPECT_EQ(asset->mime, c.mime);
    }
}

}  // namespace
}  // namespace ombrix::context
