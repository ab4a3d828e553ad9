/*
 * Checks how links and launch arguments turn into requests to windows, from plain parsing up to
 * routing. The table tests pass URL texts, query strings, event payloads and argument lists
 * through their parsers and need no shared state. The `LogRouting` tests then drive
 * `offer_log_to_last_focused` against a fake application and a state registry. They set the last
 * focused label, the source flag and the waiting log, and look afterwards at what is waiting, what
 * was emitted and what the window was asked to do.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/app/deep_links/deep_links.hpp"
#include "support.hpp"

namespace {

using namespace ombrix::app::deep_links;
using namespace ombrix::common::handover;
using ombrix::Url;
using shell_test::FakeApp;
using shell_test::state;

constexpr std::string_view kHost = "ombrix.studio";

DeepLink read(const char* text) {
    auto url = Url::parse(text);
    EXPECT_TRUE(url) << text;
    return read_deep_link(*url, kHost);
}

TEST(DeepLinkGrammar, MapsEachLinkToWhatItAsksFor) {
    struct Case {
        const char* url;
        DeepLink link;
    };
    const Case cases[] = {
        {"ombrix://open?url=https%3A%2F%2Flogs.example.org%2Fa%20b.wpilog", OpenLog{"https://logs.example.org/a b.wpilog"}},
        {"ombrix://open?url=first&url=second", OpenLog{"first"}},
        {"ombrix://open?x=1&url=a+b", OpenLog{"a b"}},
        {"ombrix://open", OpenLog{""}},
        {"ombrix://open/any/path?url=x", OpenLog{"x"}},
        {"https://ombrix.studio/open?url=https%3A%2F%2Fx.org%2Fl.wpilog", OpenLog{"https://x.org/l.wpilog"}},
        {"https://ombrix.studio:8443/open", OpenLog{""}},
        {"https://ombrix.studio/teams/5?tab=runs#top", OpenLink{"/teams/5"}},
        {"https://ombrix.studio/", OpenLink{"/"}},
        {"https://ombrix.studio/open/", OpenLink{"/open/"}},
        {"ombrix://logs/2024/run?x=1#y", OpenLink{"/logs/2024/run"}},
        {"ombrix://logs", OpenLink{"/logs"}},
        {"ombrix://runs/abc", OpenLink{"/runs/abc"}},
        {"ombrix://shared/d1", OpenLink{"/shared/d1"}},
        {"ombrix://sign-in?code=abc&state=x", SignInLink{"ombrix://sign-in?code=abc&state=x"}},
        {"ombrix://settings/x", std::monostate{}},
        {"ombrix://LOGS/x", std::monostate{}},
        {"ombrix:open?url=x", std::monostate{}},
        {"http://ombrix.studio/open?url=x", std::monostate{}},
        {"https://other.example.org/open?url=x", std::monostate{}},
        {"https://www.ombrix.studio/open?url=x", std::monostate{}},
        {"mailto:someone@example.org", std::monostate{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(read(c.url), c.link);
    }
}

// Keys are decoded before they are compared, so `%75rl` counts as `url`, but the comparison is
// exact and case sensitive. A key without a value gives an empty string, which differs from the
// nullopt of a query that has no such key.
TEST(DeepLinkGrammar, FindsTheFirstDecodedUrlPair) {
    EXPECT_EQ(find_url_param("a=1&url=x%2Fy&url=z"), "x/y");
    EXPECT_EQ(find_url_param("%75rl=decoded-key"), "decoded-key");
    EXPECT_EQ(find_url_param("url"), "");
    EXPECT_EQ(find_url_param("urls=1&URL=2"), std::nullopt);
    EXPECT_EQ(find_url_param(""), std::nullopt);
}

// One bad entry voids the whole list, even if the last entry is a good link; the answer does not
// fall back to an earlier one.
TEST(DeepLinkEvent, OnlyTheLastLinkOfAWellFormedListCounts) {
    using nlohmann::json;
    auto last = [](const json& payload) -> std::string {
        auto url = last_deep_link(payload);
        return url ? url->href() : "(none)";
    };
    EXPECT_EQ(last(json::array({"ombrix://logs/1", "ombrix://logs/2", "ombrix://logs/3"})), "ombrix://logs/3");
    EXPECT_EQ(last(json::array({"ombrix://logs/1", "not a url", "ombrix://logs/3"})), "(none)");
    EXPECT_EQ(last(json::array({"ombrix://logs/1", 5})), "(none)");
    EXPECT_EQ(last(json::array()), "(none)");
    EXPECT_EQ(last(json("ombrix://logs/1")), "(none)");
    EXPECT_EQ(last(json(nullptr)), "(none)");
}

TEST(SecondLaunch, OpensTheFirstArgumentInANewWindow) {
    using Kind = LogLocation::Kind;
    struct Case {
        std::vector<std::string> args;
        // The outer optional tells whether this launch is handled here at all, the inner one
        // whether it names a log. `std::optional<LogLocation>()` therefore fills the outer and
        // leaves the inner empty, while `std::nullopt` empties the outer.
        std::optional<std::optional<LogLocation>> plan;
    };
    // Element 0 is the program's name, so the log is element 1 and later ones are ignored. A
    // relative name is joined to the working folder without being normalised, so `sub/../a.wpilog`
    // keeps its dots.
    const Case cases[] = {
        {{"ombrix"}, std::optional<LogLocation>()},
        {{}, std::optional<LogLocation>()},
        {{"ombrix", "rel.wpilog"}, LogLocation{Kind::Path, "/home/u/logs/rel.wpilog"}},
        {{"ombrix", "sub/../a.wpilog", "ignored"}, LogLocation{Kind::Path, "/home/u/logs/sub/../a.wpilog"}},
        {{"ombrix", "/abs/b.wpilogxz"}, LogLocation{Kind::Path, "/abs/b.wpilogxz"}},
        {{"ombrix", "https://x.org/l.wpilog?a=1"}, LogLocation{Kind::Url, "https://x.org/l.wpilog?a=1"}},
        {{"ombrix", "HTTP://x.org/l.wpilog"}, LogLocation{Kind::Url, "HTTP://x.org/l.wpilog"}},
        // A file name that merely looks like a host stays a file name.
        {{"ombrix", "x.org/l.wpilog"}, LogLocation{Kind::Path, "/home/u/logs/x.org/l.wpilog"}},
        // Links of the program's own scheme are the deep-link plugin's, however they are written.
        {{"ombrix", "ombrix://open?url=x"}, std::nullopt},
        {{"ombrix", "OMBRIX://open?url=x"}, std::nullopt},
        {{"ombrix", "Ombrix://logs/1"}, std::nullopt},
        {{"ombrix", " ombrix://logs/1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(no argument)");
        EXPECT_EQ(second_launch_log(c.args, "/home/u/logs"), c.plan);
    }
}

// GoogleTest builds a new fixture for each test, so focus, waiting logs and emitted events do not
// carry over.
class LogRouting : public testing::Test {
protected:
    LogRouting() { shell_test::manage_states(states); }

    std::optional<LogLocation> waiting(const std::string& label) {
        return state<ombrix::common::OpenedLog>(states).get(label);
    }

    FakeApp app;
    ombrix::framework::StateRegistry states;
};

// The text is a plain path, yet it is stored as `Kind::Url`: this route does not judge the kind
// from the text. The event carries only `null`; the log itself waits in the state under the label.
TEST_F(LogRouting, AFreeLastFocusedWindowTakesTheLogAsAUrlAndIsBroughtForward) {
    auto window = app.open("window-2");
    state<LastFocused>(states).set("window-2");
    EXPECT_TRUE(offer_log_to_last_focused(app, states, "/not/a/url.wpilog"));
    EXPECT_EQ(waiting("window-2"), (LogLocation{LogLocation::Kind::Url, "/not/a/url.wpilog"}));
    EXPECT_EQ(app.emitted, std::vector<std::string>{"window-2 log-opened null"});
    EXPECT_EQ(window->actions(), (std::vector<std::string>{"unminimize", "set_focus"}));
}

TEST_F(LogRouting, BeforeAnyFocusTheLogIsOfferedToMain) {
    app.open("main");
    EXPECT_TRUE(offer_log_to_last_focused(app, states, "https://x.org/a.wpilog"));
    EXPECT_TRUE(waiting("main"));
}

// Each stage leaves a single reason to refuse. The previous reason is cleared first, since
// otherwise the next refusal would prove nothing.
TEST_F(LogRouting, ABusyOrClosedWindowIsLeftAsItIs) {
    auto window = app.open("window-2");
    state<LastFocused>(states).set("window-2");

    state<ombrix::common::WindowHasSource>(states).store("window-2", true);
    EXPECT_FALSE(offer_log_to_last_focused(app, states, "new"));
    EXPECT_EQ(waiting("window-2"), std::nullopt);

    // The source flag is lowered, so what makes the window busy now is the log it has not taken
    // yet, which must not be overwritten.
    state<ombrix::common::WindowHasSource>(states).store("window-2", false);
    state<ombrix::common::OpenedLog>(states).store("window-2", {LogLocation::Kind::Path, "untaken"});
    EXPECT_FALSE(offer_log_to_last_focused(app, states, "new"));
    EXPECT_EQ(waiting("window-2"), (LogLocation{LogLocation::Kind::Path, "untaken"}));

    state<ombrix::common::OpenedLog>(states).remove("window-2");
    window->close();
    EXPECT_FALSE(offer_log_to_last_focused(app, states, "new"));
    EXPECT_EQ(waiting("window-2"), std::nullopt);
    // Both records gather over the whole test, so one check covers all three refusals; the single
    // action is the test's own `close`.
    EXPECT_TRUE(app.emitted.empty());
    EXPECT_EQ(window->actions(), std::vector<std::string>{"close"});
}

}  // namespace
