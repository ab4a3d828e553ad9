/*
 * Exercises the handover of logs and links to windows by label. Logs and links are stored in the
 * registry under a label, and an event with a `null` payload is emitted to it. `record_focus`
 * moves the label that links go to, while a sign-in link travels inside its event.
 */
#include <gtest/gtest.h>

#include "src/app/window_events/window_events.hpp"
#include "src/common/handover/handover.hpp"
#include "support.hpp"

namespace {

using namespace ombrix::common::handover;
using namespace ombrix::app::window_events;
using ombrix::common::OpenedLink;
using ombrix::common::OpenedLog;
using shell_test::FakeApp;
using shell_test::state;

// No test here opens a window: the calls work on labels alone, and the fake application notes each
// event as target, name and payload.
class HandOver : public testing::Test {
protected:
    HandOver() { shell_test::manage_states(states); }
    FakeApp app;
    ombrix::framework::StateRegistry states;
};

TEST_F(HandOver, ASecondLogForTheSameWindowReplacesTheFirst) {
    set_opened_log(app, states, "window-4", {LogLocation::Kind::Path, "/a.wpilog"});
    set_opened_log(app, states, "window-4", {LogLocation::Kind::Url, "https://x.org/b.wpilog"});
    auto taken = ombrix::common::take_opened_log(state<OpenedLog>(states), "window-4");
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (LogLocation{LogLocation::Kind::Url, "https://x.org/b.wpilog"}));
    // The first take emptied the slot, so this one still succeeds but holds an empty inner
    // optional.
    EXPECT_EQ(*ombrix::common::take_opened_log(state<OpenedLog>(states), "window-4"), std::nullopt);
    // Each store is announced to its label, whether or not a window carries it yet.
    EXPECT_EQ(app.emitted, (std::vector<std::string>{"window-4 log-opened null", "window-4 log-opened null"}));
}

TEST_F(HandOver, LinksGoToTheLastWindowToGainFocusAndToMainBeforeAny) {
    set_opened_link(app, states, "/logs/1");
    EXPECT_EQ(state<OpenedLink>(states).get("main"), "/logs/1");

    record_focus(states, "window-2", true, std::chrono::system_clock::now());
    set_opened_link(app, states, "/runs/2");
    set_opened_link(app, states, "/runs/3");
    // Both links were announced, but the later one replaced the earlier; the link left for `main`
    // stays there when the focus moves.
    EXPECT_EQ(state<OpenedLink>(states).get("window-2"), "/runs/3");
    EXPECT_EQ(state<OpenedLink>(states).get("main"), "/logs/1");

    // Losing focus does not move the target.
    record_focus(states, "window-2", false, std::chrono::system_clock::now());
    EXPECT_EQ(last_focused_label(states), "window-2");
    EXPECT_EQ(app.emitted, (std::vector<std::string>{"main link-opened null", "window-2 link-opened null",
                                                     "window-2 link-opened null"}));
}

TEST_F(HandOver, SignInLinksGoToEveryWindowWithTheWholeUrl) {
    emit_sign_in_link(app, "ombrix://sign-in?code=a%20b#x");
    // The `*` target stands for every window, and the payload is a JSON string, hence the quotes.
    EXPECT_EQ(app.emitted, std::vector<std::string>{R"(* sign-in-link "ombrix://sign-in?code=a%20b#x")"});
}

}  // namespace
