// The registry of agent windows: window IDs, records per label, focus state and removal.

#include <algorithm>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/agent/window/registry.hpp"
#include "src/agent/window/socket.hpp"

namespace ombrix::agent::window {
namespace {

using std::chrono::system_clock;

// Covers the registry that maps a window's label to one shared record holding its id, focus,
// request counter and server task. Looking up an unknown label creates the record, and so does a
// focus change; removal forgets it, so the next lookup starts afresh. Because a lookup creates,
// tests that ask what exists read labels() first. No sockets are opened here.
TEST(WindowId, IsEightLowerCaseHexDigitsWithLeadingZeros) {
    // Each byte gives two digits: 0x0a becomes 0a and 0x00 becomes 00, so the length is 8 even for
    // small values.
    EXPECT_EQ(format_window_id({0x0a, 0xff, 0x00, 0x3c}), "0aff003c");
    auto is_id = [](const std::string& id) {
        return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    };
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string id = generate_window_id();
        EXPECT_TRUE(is_id(id)) << id;
        seen.insert(id);
    }
    // Fifty draws of 32 random bits all but never collide; a constant source would.
    EXPECT_GT(seen.size(), 45u);
}

TEST(AgentWindows, OneLabelHasOneRecordAndTwoLabelsTwo) {
    AgentWindows windows;
    auto first = agent_window(windows, "main");
    EXPECT_EQ(agent_window(windows, "main"), first);
    auto other = agent_window(windows, "window-1");
    EXPECT_NE(other, first);
    EXPECT_NE(other->id, first->id);
}

TEST(AgentWindows, CallersRacingForANewLabelGetTheSameRecord) {
    AgentWindows windows;
    // The vector has its full size before the threads start, so each writes only its own slot and
    // needs no lock.
    std::vector<std::shared_ptr<AgentWindow>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = agent_window(windows, "race"); });
    // The joins must come before the comparison, which reads what the threads wrote.
    for (auto& t : threads) t.join();
    for (const auto& record : got) EXPECT_EQ(record, got[0]);
}

TEST(AgentWindows, ANewRecordHasNoFocusAndACounterAtZero) {
    AgentWindows windows;
    auto record = agent_window(windows, "main");
    const FocusState focus = record->focus_state.with([](FocusState& s) { return s; });
    EXPECT_FALSE(focus.focused);
    EXPECT_FALSE(focus.last_focused_at);
    EXPECT_EQ(record->next_request_id.load(), 0u);
    // A lookup alone starts no server, so there is no task yet.
    EXPECT_FALSE(record->task.with([](std::optional<EndpointTask>& task) { return task.has_value(); }));
}

TEST(AgentWindowFocus, GainAndLossBothStampTheTime) {
    // Times are cut to whole milliseconds, not rounded: 1700000000456999 microseconds give
    // 1700000000456. Losing focus stamps the time just as gaining it does.
    struct Case {
        bool gained;
        system_clock::time_point at;
        std::uint64_t stamp;
    } cases[] = {
        {true, system_clock::time_point(std::chrono::milliseconds(1700000000123)), 1700000000123},
        {false, system_clock::time_point(std::chrono::microseconds(1700000000456999)), 1700000000456},
        // A clock before 1970 stores 0, which is present.
        {true, system_clock::time_point(std::chrono::milliseconds(-5000)), 0},
    };
    AgentWindows windows;
    for (const auto& c : cases) {
        // All cases use one label, so each stamp must replace the last, even when the new time is
        // earlier.
        set_agent_window_focus_at(windows, "main", c.gained, c.at);
        const FocusState focus = agent_window(windows, "main")->focus_state.with([](FocusState& s) { return s; });
        EXPECT_EQ(focus.focused, c.gained);
        EXPECT_EQ(focus.last_focused_at, std::optional<std::uint64_t>(c.stamp));
    }
}

TEST(AgentWindowFocus, AFocusChangeCreatesTheRecord) {
    AgentWindows windows;
    // Taken before the change, so the stamp can't be lower unless the system clock is set back in
    // between.
    const auto before = unix_millis(system_clock::now());
    set_agent_window_focus(windows, "window-3", true);
    // Checked before the lookup below, which would create the record itself and hide a missing
    // one.
    EXPECT_EQ(windows.labels(), std::vector<std::string>{"window-3"});
    const FocusState focus = agent_window(windows, "window-3")->focus_state.with([](FocusState& s) { return s; });
    EXPECT_TRUE(focus.focused);
    ASSERT_TRUE(focus.last_focused_at);
    EXPECT_GE(*focus.last_focused_at, before);
}

TEST(RemoveAgentWindow, AnUnknownLabelLeavesTheRegistryAlone) {
    AgentWindows windows;
    auto record = agent_window(windows, "main");
    remove_agent_window(windows, "other");
    EXPECT_EQ(windows.labels(), std::vector<std::string>{"main"});
    EXPECT_EQ(agent_window(windows, "main"), record);
}

TEST(RemoveAgentWindow, ALaterLookupBuildsAFreshRecord) {
    AgentWindows windows;
    auto old = agent_window(windows, "main");
    // The counter and focus are moved off their starting values, so a record that was reused would
    // show.
    old->next_request_id = 5;
    set_agent_window_focus(windows, "main", true);
    remove_agent_window(windows, "main");
    EXPECT_TRUE(windows.labels().empty());
    auto fresh = agent_window(windows, "main");
    // The old record is still held here, so the fresh one can't happen to get the same address.
    EXPECT_NE(fresh, old);
    EXPECT_NE(fresh->id, old->id);
    EXPECT_EQ(fresh->next_request_id.load(), 0u);
    EXPECT_FALSE(fresh->focus_state.with([](FocusState& s) { return s.last_focused_at.has_value(); }));
}

TEST(RemoveAllAgentWindows, RemovesRecordsWithAndWithoutServers) {
    AgentWindows windows;
    // These records come from lookups alone, so removal has to manage without a server task to
    // stop.
    agent_window(windows, "main");
    agent_window(windows, "window-1");
    remove_all_agent_windows(windows);
    EXPECT_TRUE(windows.labels().empty());
}

}  // namespace
}  // namespace ombrix::agent::window
