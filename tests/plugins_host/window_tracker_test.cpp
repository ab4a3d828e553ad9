/*
 * Feeds the tracker plain lists of window states instead of real GTK events and checks the file it
 * writes when the window closes. Each case has its own tracker and folder, so nothing carries over
 * between them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/temp_folder.hpp"
#include "framework/plugins/host/window_tracker.hpp"

namespace ombrix::plugins::window_state {
namespace {

using nlohmann::json;

Observed at(std::uint32_t width, std::uint32_t height, std::int32_t x, std::int32_t y, bool maximized = false, bool minimized = false) {
    return {width, height, x, y, maximized, minimized, true};
}

// What the file holds for `main` after a window saw these events and closed.
TEST(WindowTracker, KeepsTheGeometryFromBeforeAMaximizeOrMinimizeWhenTheWindowCloses) {
    struct Case {
        const char* name;
        std::vector<Observed> events;
        json saved;
    };
    // In the maximized case the 1280 by 1024 event looks like an ordinary resize until the next
    // one says maximized; the tracker must then fall back to 800 by 600 at 10,20. A window that
    // opens maximized has no earlier geometry, so its full size is kept.
    const std::vector<Case> cases = {
        {"resized then closed", {at(800, 600, 10, 20), at(900, 650, 30, 40)},
         {{"width", 900}, {"height", 650}, {"x", 30}, {"y", 40}, {"maximized", false}}},
        // The resize to the full screen arrives before the state says maximized.
        {"maximized", {at(800, 600, 10, 20), at(1280, 1024, 0, 0), at(1280, 1024, 0, 0, true)},
         {{"width", 800}, {"height", 600}, {"x", 10}, {"y", 20}, {"maximized", true}}},
        {"opened maximized", {at(1280, 1024, 0, 0, true)},
         {{"width", 1280}, {"height", 1024}, {"x", 0}, {"y", 0}, {"maximized", true}}},
        {"minimized", {at(800, 600, 10, 20), at(800, 600, 10, 20, false, true)},
         {{"width", 800}, {"height", 600}, {"x", 10}, {"y", 20}, {"maximized", false}}},
    };
    for (const auto& [name, events, saved] : cases) {
        SCOPED_TRACE(name);
        testing::TempFolder root;
        Config config;
        config.map_label = [](std::string_view) { return std::string("main"); };
        auto tracker = WindowTracker::create(config, root / ".window-state.json");
        for (const auto& event : events) tracker->observe("window-3", event);
        tracker->closed("window-3");
        auto file = json::parse(testing::read_text(root / ".window-state.json"), nullptr, false);
        ASSERT_TRUE(file.is_object());
        // Compares only the keys listed in the case; others in the file are ignored.
        for (const auto& [key, value] : saved.items()) EXPECT_EQ(file["main"][key], value) << key;
    }
}

TEST(WindowTracker, AWindowThatWasNeverSeenWritesNothing) {
    testing::TempFolder root;
    auto tracker = WindowTracker::create({}, root / ".window-state.json");
    // Closing without any observed state must not create a file with made-up geometry.
    tracker->closed("window-1");
    EXPECT_FALSE(std::filesystem::exists(root / ".window-state.json"));
}

}  // namespace
}  // namespace ombrix::plugins::window_state
