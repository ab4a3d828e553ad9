/*
 * Checks the calculations that give a new window its label, size and place, without a running
 * application. The window-state file's text yields a saved size, which `fit_to_work_area` turns
 * into a rectangle on the screen; `source_window_corner` starts from a drop point instead.
 */
#include <gtest/gtest.h>

#include "src/new_window/new_window.hpp"

namespace {

using namespace ombrix::new_window;

TEST(WindowLabels, BothKindsShareOneCounterStartingAtOne) {
    WindowCounter counter;
    EXPECT_EQ(window_label(WindowKind::Empty, counter.next()), "window-1");
    EXPECT_EQ(window_label(WindowKind::Source, counter.next()), "source-window-2");
    EXPECT_EQ(window_label(WindowKind::Empty, counter.next()), "window-3");
}

// Windows share one saved entry whatever their label, even an empty one.
TEST(WindowLabels, EveryLabelKeepsItsStateUnderMain) {
    for (auto label : {"main", "window-1", "source-window-7", ""}) EXPECT_EQ(window_state_label(label), "main");
}

TEST(SavedMainSize, ReadsTheMainEntryAndRefusesAnUnusableFile) {
    struct Case {
        const char* text;
        std::optional<SavedSize> size;
    };
    // The text is accepted or refused as a whole: an incomplete `other` entry, a repeated key or
    // text after the last brace spoils a good `main`. Each side must be a whole number from 1 to
    // 4294967295, the largest 32-bit unsigned value. The array form is read as width, then height.
    const Case cases[] = {
        {R"({"main":{"width":1000,"height":700}})", SavedSize{1000, 700}},
        // The window-state plugin writes more keys than the size; they are skipped.
        {R"({"main":{"width":1000,"height":700,"x":5,"y":-3,"maximized":true,"visible":false}})", SavedSize{1000, 700}},
        {R"({"main":[1200,900]})", SavedSize{1200, 900}},
        {R"( {"other":{"width":1,"height":2},"main":{"height":4294967295,"width":1}} )", SavedSize{1, 4294967295u}},
        {R"({"main":{"width":0,"height":700}})", std::nullopt},
        {R"({"main":{"width":800,"height":0}})", std::nullopt},
        {R"({"other":{"width":800,"height":600}})", std::nullopt},
        {R"({"main":{"width":800}})", std::nullopt},
        {R"({"main":{"width":800,"height":600},"other":{"width":1}})", std::nullopt},
        {R"({"main":{"width":800,"width":900,"height":600}})", std::nullopt},
        {R"({"main":{"width":-800,"height":600}})", std::nullopt},
        {R"({"main":{"width":800.5,"height":600}})", std::nullopt},
        {R"({"main":{"width":4294967296,"height":600}})", std::nullopt},
        {R"({"main":{"width":"800","height":600}})", std::nullopt},
        {R"({"main":{"width":800,"height":600})", std::nullopt},
        {R"({"main":{"width":800,"height":600}} x)", std::nullopt},
        {R"([{"width":800,"height":600}])", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(saved_main_size(c.text), c.size);
    }
}

TEST(FitToWorkArea, CapsEachAxisAndCentresInTheWorkArea) {
    struct Case {
        SavedSize saved;
        WorkArea area;
        PhysicalRect rect;
    };
    // For 1000x700 in 1920x1040 the offsets are (1920 - 1000) / 2 = 460 and (1040 - 700) / 2 =
    // 170, to which the area's origin is added. A width of 3000 is cut to 1920, which leaves an
    // offset of 0; a height of 701 gives 169.5, kept as 169.
    const Case cases[] = {
        {{3000, 2000}, {0, 0, 1920, 1040}, {0, 0, 1920, 1040}},
        {{1000, 700}, {0, 0, 1920, 1040}, {460, 170, 1000, 700}},
        // One axis capped, the other centred; odd remainders are truncated.
        {{3000, 701}, {0, 0, 1920, 1040}, {0, 169, 1920, 701}},
        // A work area that does not start at the origin, as on a second monitor or below a top panel.
        {{1000, 700}, {1920, 24, 2560, 1416}, {1920 + 780, 24 + 358, 1000, 700}},
        {{1000, 700}, {-1280, 0, 1280, 1024}, {-1280 + 140, 162, 1000, 700}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.saved.width << "x" << c.saved.height);
        EXPECT_EQ(fit_to_work_area(c.saved, c.area), c.rect);
    }
}

// The corner lies 120 left of the drop point and 60 above it: (500, 300) gives (380, 240), and
// (50, 30) gives the negative (-70, -30).
TEST(SourceWindowCorner, LiesLeftOfAndAboveTheDropPointWithoutClamping) {
    EXPECT_EQ(source_window_corner(500, 300), std::pair(380.0, 240.0));
    EXPECT_EQ(source_window_corner(50, 30), std::pair(-70.0, -30.0));
    // These fractions are exact in binary, so comparing the doubles for equality holds.
    EXPECT_EQ(source_window_corner(120.5, 60.25), std::pair(0.5, 0.25));
}

}  // namespace
