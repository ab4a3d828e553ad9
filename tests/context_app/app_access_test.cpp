// The access table as pages meet it: windows of a real application, pages served from the embedded
// table, every plugin call checked against the packaged capability.

#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "context/frosted_frame.hpp"
#include "context/framework/access.hpp"
#include "framework/app.hpp"
#include "tests/support/gui_test.hpp"

namespace ombrix::context {
// Declared outside the unnamed namespace because it needs external linkage; inside it, the name
// would be local to this test and app() could not link.
const AssetTableData& app_test_pages();

namespace {

using framework::App;
using framework::Window;

using gui_test::js;
using gui_test::wait_until;

// Built on the first call and then shared by all tests of the process, so what a test does to a
// window carries over to the next: once shown, "main" stays shown.
App& app() {
    static std::unique_ptr<App> instance = [] {
        // The last argument 0 leaves a value already in the environment as it is. It is set before
        // the build, so that the web views start with it.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        auto capability = resolved_capability();
        EXPECT_TRUE(capability.has_value());
        framework::AppBuilder builder;
        builder.capability(std::move(*capability)).assets(asset_source(AssetTable(app_test_pages())));
        for (auto& line : page_lines(frosted_frame(frosted_frame_build_number()))) builder.page_line(line);
        // The packaged window record, created hidden as the program creates it.
        builder.windows({packaged_config().windows.front()});
        auto built = builder.build();
        // The function returns a reference and so has nothing to give back without an application.
        // The builder's error is recorded before the abort ends the process.
        if (!built) {
            ADD_FAILURE() << built.error();
            std::abort();
        }
        return std::move(*built);
    }();
    return *instance;
}

// Finds the window by its label or creates it from the first packaged record with only the label
// changed, so windows differ in access by label alone. Null means that creation failed, and
// callers must assert on it. A page that does not load is recorded as a failure, but the window is
// still returned.
std::shared_ptr<Window> window(const std::string& label) {
    auto existing = app().find_window(label);
    if (!existing) {
        auto config = packaged_config().windows.front();
        config.label = label;
        auto created = app().create_window(config);
        if (!created) {
            ADD_FAILURE() << created.error();
            return nullptr;
        }
        existing = *created;
    }
    auto w = existing;
    EXPECT_TRUE(gui_test::wait_for_page(*w)) << label;
    return w;
}

// Calls a command from the page and answers {ok, value} or {ok: false, error}.
nlohmann::json call(Window& w, const std::string& command) {
    // Doubled braces are fmt's escape for single ones. The command is pasted into a quoted script
    // string unescaped, so it must hold no quote or backslash. A refusal rejects the promise;
    // catching it in the page lets a test compare its text.
    return js(w, fmt::format(R"(
        try {{ return {{ok: true, value: await window.__OMBRIX__.core.invoke('{}', {{}})}}; }}
        catch (e) {{ return {{ok: false, error: String(e)}}; }})",
                             command));
}

// Must run before the test that shows "main", since both use the same window; googletest keeps the
// order of definition unless told to shuffle.
TEST(AppAccess, MainWindowStartsHiddenOnTheEmbeddedMainPageWithTheCaptureLine) {
    auto main = window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(js(*main, "return document.title;"), "main page");
    EXPECT_EQ(js(*main, "return window.__OMBRIX_CAPTURE__ === true;"), true);
    EXPECT_EQ(js(*main, "return window.__OMBRIX_FROSTED_FRAME__ === undefined;"), true);
    EXPECT_EQ(call(*main, "plugin:window|is_visible")["value"], false);
}

TEST(AppAccess, ShowIsAllowedFromEveryWindowOfTheProgram) {
    for (auto label : {"main", "window-4", "source-window-17"}) {
        SCOPED_TRACE(label);
        auto w = window(label);
        ASSERT_TRUE(w);
        // A command without a result answers null, and the "value" key is still there.
        EXPECT_EQ(call(*w, "plugin:window|show"), (nlohmann::json{{"ok", true}, {"value", nullptr}}));
        EXPECT_EQ(call(*w, "plugin:window|is_visible")["value"], true);
    }
}

// The first four cases are refused by the table, either for the command or for the window's label:
// "preview" may not call show, which "main" may. The last two fail with another text, which names
// the plugin as not found.
TEST(AppAccess, RefusesWhatTheTableDoesNotGrantAndAbsentPlugins) {
    auto main = window("main");
    auto preview = window("preview");
    ASSERT_TRUE(main && preview);
    struct Case {
        Window* window;
        const char* command;
        const char* error;
    };
    const Case cases[] = {
        {main.get(), "plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
        {main.get(), "plugin:fs|read_file", "Command plugin:fs|read_file not allowed by ACL"},
        {main.get(), "plugin:log|log", "Command plugin:log|log not allowed by ACL"},
        {preview.get(), "plugin:window|show", "Command plugin:window|show not allowed by ACL"},
        {main.get(), "plugin:mcp-bridge|list_windows", "plugin mcp-bridge not found"},
        {main.get(), "plugin:mcp-bridge|execute_js", "plugin mcp-bridge not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(call(*c.window, c.command), (nlohmann::json{{"ok", false}, {"error", c.error}}));
    }
}

}  // namespace
}  // namespace ombrix::context
