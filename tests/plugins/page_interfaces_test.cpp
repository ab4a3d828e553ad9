/*
 * Runs the scripts that are injected into pages once under node and checks the calls they made.
 * The suite set-up writes the scripts to a file, passes the clicks on the command line and keeps
 * the harness's JSON answer in s_out, which the tests share. A run that fails leaves a "failure"
 * member there instead of results, so each test asserts its absence before looking at anything
 * else.
 */
#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "framework/plugins/page_interfaces/page_interfaces.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::plugins::page_interfaces {
namespace {

using nlohmann::json;

// Runs every global interface and the opener page script under node against a recording stand-in
// of window.__OMBRIX__ (see page_interfaces_harness.js) and answers what the harness printed.
// Clicks on links, with what the opener's page script must do with each: open the URL with the system
// (and cancel the click) or leave the click alone.
struct Click {
    // Handed to the harness unchanged; its href is also the URL the system is expected to be asked
    // to open.
    json input;
    // Sets both expectations: the click is cancelled exactly when the URL is opened.
    bool opens;
};
// A link opens with the system when it targets a new window, by itself or through the page's base,
// or when ctrl or shift is held. The meta and alt keys, another mouse button or an already handled
// click leave it alone even with target "_blank", and so do the javascript and ombrix schemes.
const std::vector<Click> kClicks = {
    {{{"href", "https://example.com/a"}, {"target", "_blank"}}, true},
    {{{"href", "https://example.com/a"}}, false},
    {{{"href", "https://example.com/a"}, {"event", {{"ctrlKey", true}}}}, true},
    {{{"href", "mailto:a@example.com"}, {"event", {{"shiftKey", true}}}}, true},
    {{{"href", "tel:+123"}, {"target", "_blank"}}, true},
    {{{"href", "http://example.com/"}, {"base", "_blank"}}, true},
    {{{"href", "javascript:alert(1)"}, {"target", "_blank"}}, false},
    {{{"href", "ombrix://localhost/logs"}, {"target", "_blank"}}, false},
    {{{"href", "https://example.com/a"}, {"target", "_blank"}, {"event", {{"metaKey", true}}}}, false},
    {{{"href", "https://example.com/a"}, {"target", "_blank"}, {"event", {{"altKey", true}}}}, false},
    {{{"href", "https://example.com/a"}, {"target", "_blank"}, {"event", {{"button", 1}}}}, false},
    {{{"href", "https://example.com/a"}, {"target", "_blank"}, {"event", {{"defaultPrevented", true}}}}, false},
};

// Answers the harness's parsed output, or an object with the single member "failure" holding the
// reason.
json run_harness() {
    testing::TempFolder folder;
    json scripts = json::array();
    for (const auto& interface : global_interfaces()) scripts.push_back(std::string(interface.script));
    scripts.push_back(std::string(opener_page_script()));
    testing::write_text(folder / "scripts.json", scripts.dump());
    json clicks = json::array();
    for (const auto& click : kClicks) clicks.push_back(click.input);
    // run_collect waits for node, so the temporary folder with the scripts still exists while the
    // harness reads it.
    auto ran = process::run_collect({.program = "node",
                                     .args = {OMBRIX_TEST_DIR "/page_interfaces_harness.js", (folder / "scripts.json").string(), clicks.dump()}},
                                    std::chrono::seconds(30));
    // Two failures meet here: node could not be run, which gives the error of run_collect, or it
    // ended badly, which gives what it wrote to standard error.
    if (!ran || !ran->status.success()) return {{"failure", ran ? ran->err : ran.error()}};
    // With exceptions turned off, output that is not JSON becomes a discarded value instead of
    // throwing out of the suite set-up.
    return json::parse(ran->out, nullptr, false);
}

class PageInterfaces : public ::testing::Test {
protected:
    // GoogleTest calls this once before the first test of the suite, so node is started once and
    // not per test.
    static void SetUpTestSuite() { s_out = run_harness(); }
    static json s_out;

    // Keeps the order in which the calls were made, so [0] is the first one. If there was no such
    // call, [0] on the returned array yields null rather than reading out of bounds, and the
    // comparison in the test fails normally.
    static json calls_of(std::string_view command) {
        json found = json::array();
        for (const auto& call : s_out["calls"])
            if (call.value("command", "") == command) found.push_back(call);
        return found;
    }
};
json PageInterfaces::s_out;

TEST_F(PageInterfaces, AttachEachPluginInterfaceUnderItsPropertyFrozen) {
    ASSERT_FALSE(s_out.contains("failure")) << s_out["failure"];
    // Arrays compare in order, so the harness has to list the properties in this same order.
    EXPECT_EQ(s_out["properties"], json({"clipboardManager", "deepLink", "dialog", "fs", "http", "log", "opener", "updater", "windowState"}));
    EXPECT_EQ(s_out["frozen"], true);
}

TEST_F(PageInterfaces, FsCallsCarryPathsAsArgumentsAndBytesAsRawBodies) {
    ASSERT_FALSE(s_out.contains("failure")) << s_out["failure"];
    EXPECT_EQ(calls_of("plugin:fs|read_dir")[0]["args"], json({{"path", "/docs/Ombrix"}}));
    // The bytes take up the body, so the path travels in a header, percent-encoded:
    // "/docs/Ombrix/a b.txt" has its slashes turned into %2F and its space into %20. The options
    // travel beside it as JSON text, which is parsed before comparing so that spacing does not
    // matter.
    auto write_file = calls_of("plugin:fs|write_file")[0];
    EXPECT_EQ(write_file["args"]["raw"], json({1, 2}));
    EXPECT_EQ(write_file["headers"]["path"], "%2Fdocs%2FOmbrix%2Fa%20b.txt");
    EXPECT_EQ(json::parse(write_file["headers"]["options"].get<std::string>()), json({{"append", true}}));
    auto write = calls_of("plugin:fs|write")[0];
    EXPECT_EQ(write["args"]["raw"], json({9}));
    // Header values are text, hence "3" and not the number 3.
    EXPECT_EQ(write["headers"]["rid"], "3");
}

TEST_F(PageInterfaces, HttpFetchSendsTheRequestAndStreamsTheBodyUntilNull) {
    ASSERT_FALSE(s_out.contains("failure")) << s_out["failure"];
    auto config = calls_of("plugin:http|fetch")[0]["args"]["clientConfig"];
    EXPECT_EQ(config["method"], "POST");
    EXPECT_EQ(config["url"], "http://127.0.0.1/x");
    EXPECT_EQ(config["data"], json({104, 105}));
    // Two plain strings in braces make a two-element array, not an object, which matches headers
    // kept as a list of name and value pairs.
    EXPECT_NE(std::ranges::find(config["headers"], json({"x-probe", "1"})), config["headers"].end()) << config["headers"];
    // The body is pulled by repeated calls; these three reads yield the one text "hello" checked
    // below.
    EXPECT_EQ(calls_of("plugin:http|fetch_read_body").size(), 3u);
    EXPECT_EQ(s_out["http"], json({{"status", 201}, {"statusText", "Created"}, {"url", "http://127.0.0.1/x"},
                                   {"header", "b"}, {"text", "hello"}}));
}

TEST_F(PageInterfaces, LogCallsFailWithTheRefusalOfTheUnregisteredPlugin) {
    ASSERT_FALSE(s_out.contains("failure")) << s_out["failure"];
    // The call is recorded although it is refused: the interface does send it, and the refusal
    // comes back to the page as the error.
    EXPECT_EQ(calls_of("plugin:log|log")[0]["args"], json({{"level", 3}, {"message", "hello"}}));
    EXPECT_EQ(s_out["log"], "Command plugin:log|log not allowed by ACL");
}

TEST_F(PageInterfaces, UpdaterChecksEndInTheRefusalAndAnUpdateClosesThroughTheResourcesPlugin) {
    ASSERT_FALSE(s_out.contains("failure")) << s_out["failure"];
    EXPECT_EQ(s_out["updater"], "Command plugin:updater|check not allowed by ACL");
    EXPECT_EQ(calls_of("plugin:resources|close")[0]["args"], json({{"rid", 41}}));
}

TEST_F(PageInterfaces, DeepLinkWindowStateAndDialogConfirmReachTheirCommands) {
    ASSERT_FALSE(s_out.contains("failure")) << s_out["failure"];
    EXPECT_EQ(s_out["opened"], json({"ombrix://runs/1"}));
    EXPECT_EQ(calls_of("plugin:window-state|restore_state")[0]["args"], json({{"label", "window-2"}, {"flags", 1}}));
    // A confirm is sent as the general message command and is told apart by its buttons.
    auto confirm = calls_of("plugin:dialog|message")[0]["args"];
    EXPECT_EQ(confirm["message"], "Discard?");
    EXPECT_EQ(confirm["buttons"], "OkCancel");
}

TEST_F(PageInterfaces, OpenerOpensNewWindowAndModifiedClicksOnWebAndContactLinksWithTheSystem) {
    ASSERT_FALSE(s_out.contains("failure")) << s_out["failure"];
    // Results are matched to kClicks by index, so a differing count must stop the test before the
    // loop.
    ASSERT_EQ(s_out["clicks"].size(), kClicks.size());
    for (std::size_t i = 0; i < kClicks.size(); ++i) {
        SCOPED_TRACE(kClicks[i].input.dump());
        const auto& seen = s_out["clicks"][i];
        EXPECT_EQ(seen["prevented"], kClicks[i].opens);
        auto expected = kClicks[i].opens ? json::array({kClicks[i].input["href"]}) : json::array();
        EXPECT_EQ(seen["opened"], expected);
    }
}

}  // namespace
}  // namespace ombrix::plugins::page_interfaces
