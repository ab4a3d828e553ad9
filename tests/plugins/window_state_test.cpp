/*
 * Checks what is remembered about a window's geometry, how it passes through a file and what comes
 * back on restore. Recording merges a window's present state into the entry for its key, limited
 * by flags, and restoring reads the entry back under flags of its own. The order of recordings
 * matters, since a later one may leave earlier values standing. Tests that need a file write it in
 * a temporary folder.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/plugins/window_state/window_state.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::plugins::window_state {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;

// One monitor as x, y, width and height, showing x from 0 up to 1920.
const std::vector<Rect> kOneScreen = {{0, 0, 1920, 1080}};

TEST(WindowState, SavesUnderTheMappedKeyInTheFormOtherReadersExpect) {
    TempFolder root;
    // Has to be set before default_file is called, which then places the file under the temporary
    // folder and not in the user's own configuration.
    ScopedEnv env("XDG_CONFIG_HOME", root.path().string());
    // Maps any label to "main", so the state of "window-3" below is stored under that key.
    Config config{.map_label = [](std::string_view) { return std::string("main"); }};
    auto file = default_file(config);
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, root / "studio.ombrix/.window-state.json");

    WindowStateStore store;
    store.record(config.state_key("window-3"), {.width = 1000, .height = 700, .x = 40, .y = 50}, kAll);
    ASSERT_TRUE(store.save(*file));

    auto json = nlohmann::json::parse(read_text(*file));
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(json.size(), 1u);
    EXPECT_EQ(json["main"]["width"], 1000);
    EXPECT_EQ(json["main"]["height"], 700);
    EXPECT_EQ(json["main"]["x"], 40);
    EXPECT_EQ(json["main"]["maximized"], false);
    EXPECT_EQ(WindowStateStore::load(*file).saved("main"), (Saved{1000, 700, 40, 50, false, true}));
}

TEST(WindowState, AMaximizedWindowKeepsTheSizeFromBeforeAndAMinimizedOneChangesNothing) {
    WindowStateStore store;
    store.record("main", {.width = 1000, .height = 700, .x = 10, .y = 20}, kAll);
    // Only the maximized mark is taken over here: 1920 by 1040 at 0, 0 is ignored, and 1000 by 700
    // at 10, 20 stays as the size to return to.
    store.record("main", {.width = 1920, .height = 1040, .x = 0, .y = 0, .maximized = true}, kAll);
    EXPECT_EQ(store.saved("main"), (Saved{1000, 700, 10, 20, true, true}));
    // A minimized window is skipped as a whole. Its placeholder numbers are not stored, and the
    // maximized mark stays true although this state does not carry it. A size of zero is treated
    // the same way below.
    store.record("main", {.width = 1, .height = 1, .x = -32000, .y = -32000, .minimized = true}, kAll);
    EXPECT_EQ(store.saved("main"), (Saved{1000, 700, 10, 20, true, true}));
    store.record("main", {.width = 0, .height = 0}, kAll);
    EXPECT_EQ(store.saved("main"), (Saved{1000, 700, 10, 20, true, true}));
}

TEST(WindowState, RecordsOnlyThePropertiesTheFlagsName) {
    WindowStateStore store;
    store.record("main", {.width = 800, .height = 600, .x = 5, .y = 6}, kAll);
    // With kPosition alone, 70, 80 replaces 5, 6 while the new 900 by 650 is ignored.
    store.record("main", {.width = 900, .height = 650, .x = 70, .y = 80, .maximized = false}, kPosition);
    EXPECT_EQ(store.saved("main"), (Saved{800, 600, 70, 80, false, true}));
}

TEST(WindowState, RestoresWithTheFlagsGiven) {
    WindowStateStore store;
    store.record("main", {.width = 1000, .height = 700, .x = 300, .y = 200}, kAll);
    // Leaves an entry that is maximized but still holds the earlier 1000 by 700 at 300, 200, so
    // each flag has something to bring back.
    store.record("main", {.width = 1920, .height = 1040, .maximized = true}, kAll);
    // What a flag does not ask for stays empty, or false for maximized, even though the entry
    // holds it.
    struct Case {
        std::uint32_t flags;
        Restore expected;
    } cases[] = {
        {kAll, {std::pair(1000u, 700u), std::pair(300, 200), true}},
        {kMaximized, {std::nullopt, std::nullopt, true}},
        {kSize, {std::pair(1000u, 700u), std::nullopt, false}},
        {kSize | kPosition, {std::pair(1000u, 700u), std::pair(300, 200), false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(store.restore("main", c.flags, kOneScreen), c.expected);
    }
    EXPECT_EQ(store.restore("window-1", kAll, kOneScreen), Restore{});
}

TEST(WindowState, APositionNoMonitorShowsIsNotRestored) {
    WindowStateStore store;
    // x = 2500 lies right of the single monitor, which ends at 1920. With the second monitor
    // below, covering 1920 to 3200, the same position is visible and is restored.
    store.record("main", {.width = 1000, .height = 700, .x = 2500, .y = 100}, kAll);
    EXPECT_EQ(store.restore("main", kPosition, kOneScreen).position, std::nullopt);
    const std::vector<Rect> two = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    EXPECT_EQ(store.restore("main", kPosition, two).position, std::pair(2500, 100));
}

TEST(WindowState, BrokenFilesAndRecordsCountAsNoRecord) {
    TempFolder root;
    auto file = root / ".window-state.json";
    // An entry needs a usable width and height: a missing or negative one drops it. In the last
    // case the unknown "extra" member is ignored, and the incomplete "other" does not take "main"
    // down with it.
    struct Case {
        const char* text;
        bool has_main;
    } cases[] = {
        {"", false},
        {"[1,2]", false},
        {R"({"main":{"width":1000}})", false},
        {R"({"main":{"width":-5,"height":700}})", false},
        {R"({"main":"wide"})", false},
        {R"({"main":{"width":1000,"height":700,"extra":[1]},"other":{"height":1}})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_text(file, c.text);
        EXPECT_EQ(WindowStateStore::load(file).saved("main").has_value(), c.has_main);
    }
    // Loading has no error to report: a missing file gives a store without entries, just as a
    // broken one does.
    EXPECT_FALSE(WindowStateStore::load(root / "missing.json").saved("main"));
}

}  // namespace
}  // namespace ombrix::plugins::window_state
