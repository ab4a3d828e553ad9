// Window creation, sizing, routing and clean-up against real windows of one application under Xvfb.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "base/main_thread.hpp"
#include "base/runtime/runtime.hpp"
#include "framework/app.hpp"
#include "framework/native.hpp"
#include "framework/plugins/host/window_tracker.hpp"
#include "src/app/commands.hpp"
#include "src/app/deep_links/deep_links.hpp"
#include "src/app/sign_in/sign_in.hpp"
#include "src/app/window_events/window_events.hpp"
#include "support.hpp"
#include "tests/support/framework_fakes.hpp"
#include "tests/support/gui_test.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace ombrix;
using namespace ombrix::app::deep_links;
using namespace ombrix::app::sign_in;
using namespace ombrix::app::window_events;
using namespace ombrix::common::handover;
using namespace ombrix::new_window;
using framework::App;
using framework::Window;
namespace stdfs = std::filesystem;

// Takes the place of the real state restore: each request is noted as a label with its flags, for
// the tests to look up.
struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::uint32_t>> restores;

    // The flags are compared as a whole, not bit by bit, so a request with more flags than asked
    // for doesn't count. Entries are never removed; tests stay apart because each new window gets
    // a label with a new number.
    bool restored(const std::string& label, std::uint32_t flags) {
        std::lock_guard lock(mutex);
        return std::ranges::find(restores, std::pair{label, flags}) != restores.end();
    }
};

// One record for the process, as the application that writes to it is also built once.
Recorded& recorded() {
    static Recorded r;
    return r;
}

// A fresh folder of this run, removed with everything in it when the process ends.
const stdfs::path& test_folder() {
    static const ombrix::testing::TempFolder folder;
    return folder.path();
}

// Tests write this file and create_window reads it, through the path that ShellServices returns.
stdfs::path state_file() { return test_folder() / ".window-state.json"; }
stdfs::path launcher_output() { return test_folder() / "opened-url"; }

// Stands in for the desktop's URL handler: writes the URL it was given where the test can read it.
stdfs::path launcher() {
    auto path = test_folder() / "launcher";
    // The script writes to a second name and then renames it, so the output appears complete: the
    // test reads it as soon as it exists. The format '%s' keeps percent signs in the URL as they
    // are and adds no newline, which allows an exact comparison.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << launcher_output().string() << ".tmp'\nmv '"
                        << launcher_output().string() << ".tmp' '" << launcher_output().string() << "'\n";
    // A file made by a stream is not executable. The stream above is a temporary, already closed
    // here, so the script is complete before it can be started.
    stdfs::permissions(path, stdfs::perms::owner_all);
    return path;
}

// Serves as the configured main window and as the template for new ones. Tests rely on its values:
// 1280 by 800 is the size expected when no saved size is usable, and new windows start hidden
// because this one does.
framework::WindowConfig main_record() {
    framework::WindowConfig config;
    config.label = "main";
    config.url = "index.html";
    config.width = 1280;
    config.height = 800;
    config.visible = false;
    return config;
}

// First called while the application is being built, so this static is complete before the
// application and is destroyed after it.
runtime::Runtime& workers() {
    static runtime::Runtime runtime(runtime::Runtime::Options{.workers = 2});
    return runtime;
}

// Builds the application on first use and shares it between the tests. Windows, states and the
// label counter therefore carry over, so a test has to close the windows it opens and set the last
// focused label back to main if it changed it.
App& app() {
    static std::unique_ptr<App> instance = [] {
        // Set before the application is built, so that WebKit finds it when it starts. The 0 keeps
        // a value that the environment already has.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        ShellServices services;
        services.window_state_file = [] { return Result<stdfs::path>(state_file()); };
        // Notes the request and leaves the window as it is, so the geometry measured by the tests
        // doesn't come from a restore.
        services.restore_state = [](Window& window, std::uint32_t flags) {
            std::lock_guard lock(recorded().mutex);
            recorded().restores.emplace_back(window.label(), flags);
        };
        // Two links, so that the setup test can tell the last one from the first.
        services.startup_links = [] { return std::vector<std::string>{"ombrix://runs/1", "ombrix://logs/2024/run?x=1"}; };
        services.launcher = launcher().string();
        framework::AppBuilder builder;
        builder.info({"Shell Windows Test", "1.0.0", "studio.ombrix.shellwindows"})
            .assets(framework::folder_assets(OMBRIX_TEST_DIR "/pages"))
            .website_data(std::nullopt)
            .windows({main_record()})
            .plugin(sign_in_plugin())
            .on_window_event(on_window_event)
            .setup([](App& app) { return run_setup(app, LogLocation{LogLocation::Kind::Path, "/logs/first.wpilog"}); });
        // The state helper below dereferences its lookup, so a type that a test asks for has to be
        // listed here. The services are moved in once their fields are filled.
        builder.manage<agent::window::AgentWindows>()
            .manage<simulator::Simulator>()
            .manage<video::VideoExports>()
            .manage<common::OpenedLog>()
            .manage<common::WindowHasSource>()
            .manage<common::OpenedLink>()
            .manage<camera_stream::ActiveCameraStreams>()
            .manage<log_url::ActiveUrlDownloads>()
            .manage<LastFocused>()
            .manage<WindowCounter>()
            .manage<plugins::WindowResources>()
            .manage<ShellServices>(std::move(services));
        auto built = builder.build();
        if (!built) {
            // Nothing in this program can be tested without the application, so a failed build
            // ends the process instead of failing test after test.
            ADD_FAILURE() << built.error();
            std::abort();
        }
        workers().start();
        return std::move(*built);
    }();
    return *instance;
}

// Gives the very object the handlers use, so a test that replaces a function in ShellServices
// changes what create_window does.
template <class T>
T& state() {
    return *app().states().find<T>();
}

using gui_test::wait_until;

// The stream is a temporary that replaces the old text and closes at the end of the statement, so
// the file is complete before create_window reads it.
void write_state_file(const std::string& text) { std::ofstream(state_file()) << text; }

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    friend bool operator==(const Geometry&, const Geometry&) = default;
    // Used by the test library in failure messages: x 380, y 240, width 600 and height 400 print
    // as "600x400 at (380, 240)".
    friend std::ostream& operator<<(std::ostream& out, const Geometry& g) {
        return out << g.width << "x" << g.height << " at (" << g.x << ", " << g.y << ")";
    }
};

// For a window that is not on screen yet, GTK gives the size it would ask the window manager for,
// so hidden windows can be measured too.
Geometry geometry_of(Window& window) {
    GtkWindow* gtk = GTK_WINDOW(window.native().window);
    Geometry g;
    gtk_window_get_position(gtk, &g.x, &g.y);
    gtk_window_get_size(gtk, &g.width, &g.height);
    return g;
}

// The work area of the display's monitor, read from GDK directly.
GdkRectangle work_area() {
    app();  // opens the display
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(gdk_display_get_default(), 0, 0);
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return area;
}

// Turns the result of create_window into the window itself. The fatal ASSERT macros can't be used
// in a function that returns a value, so a failure is noted and null comes back; callers must
// check for it before using the window.
std::shared_ptr<Window> created(const Result<std::string>& label) {
    EXPECT_TRUE(label) << label.error();
    if (!label) return nullptr;
    auto window = app().find_window(*label);
    EXPECT_TRUE(window) << *label;
    return window;
}

// Reads the digits after the last hyphen, so "window-12" and "source-window-12" both give 12.
std::size_t number_of(const std::string& label) { return std::stoul(label.substr(label.rfind('-') + 1)); }

std::set<std::string> labels() {
    std::set<std::string> out;
    for (const auto& window : app().windows()) out.insert(window->label());
    return out;
}

// The one label that is in `after` but not in `before`.
std::string added(const std::set<std::string>& before) {
    std::string label;
    for (const auto& l : labels())
        if (!before.contains(l)) label = l;
    // Empty if no window was added. Were there several, the last in sorted order would win, so
    // callers take the set of labels right before a single creation.
    return label;
}

// Needs a window that exists. The label is copied first and then awaited until the application no
// longer finds it, because a window still closing would upset later tests that compare sets of
// labels.
void close(const std::shared_ptr<Window>& window) {
    std::string label = window->label();
    window->close();
    EXPECT_TRUE(wait_until([&] { return !app().find_window(label); }));
}

TEST(ShellSetup, RestoresMainAndHandsItTheCommandLineLogAndTheLastStartingLink) {
    ASSERT_TRUE(app().find_window("main"));
    EXPECT_TRUE(recorded().restored("main", 7));
    EXPECT_EQ(state<common::OpenedLog>().get("main"), (LogLocation{LogLocation::Kind::Path, "/logs/first.wpilog"}));
    EXPECT_EQ(state<common::OpenedLink>().get("main"), "/logs/2024/run");
}

TEST(CreateWindow, CopiesTheFirstRecordUnderTheNextLabelAndStoresTheLogFirst) {
    // A file left by another test would give the new windows a saved size.
    std::filesystem::remove(state_file());
    auto first = create_window(app(), LogLocation{LogLocation::Kind::Path, "/a.wpilog"}, std::nullopt);
    auto second = create_window(app(), std::nullopt, std::pair{500.0, 300.0});
    auto third = create_window(app(), std::nullopt, std::nullopt);
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(first->starts_with("window-"));
    EXPECT_TRUE(second->starts_with("source-window-"));
    EXPECT_TRUE(third->starts_with("window-"));
    // Both kinds of window draw from one counter: if the first is window-4, the others are
    // source-window-5 and window-6.
    EXPECT_EQ(number_of(*second), number_of(*first) + 1);
    EXPECT_EQ(number_of(*third), number_of(*first) + 2);

    auto window = created(first);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->url(), app().find_window("main")->url());
    // The template is hidden and the copy keeps that, so a new window is not shown by its
    // creation.
    EXPECT_FALSE(gtk_widget_get_visible(window->native().window));
    EXPECT_EQ(state<common::OpenedLog>().get(*first), (LogLocation{LogLocation::Kind::Path, "/a.wpilog"}));
    EXPECT_EQ(state<common::OpenedLog>().get(*third), std::nullopt);
    for (auto& label : {*first, *second, *third}) close(app().find_window(label));
}

TEST(CreateWindow, TakesTheSavedSizeOfMainCappedToTheWorkAreaAndCentred) {
    GdkRectangle area = work_area();
    struct Case {
        std::string file;
        Geometry expected;
    };
    // The first size is cut to the work area, and its saved position of 5, 5 is ignored. The odd
    // height of 401 pins the rounding: in an area 768 high the offset is (768 - 401) / 2 = 183,
    // with the half dropped. The last row shows that a plain pair is read as width, then height.
    const Case cases[] = {
        {R"({"main":{"width":30000,"height":20000,"x":5,"y":5,"maximized":false}})",
         {area.x, area.y, area.width, area.height}},
        {R"({"main":{"width":600,"height":401}})",
         {area.x + (area.width - 600) / 2, area.y + (area.height - 401) / 2, 600, 401}},
        {R"({"main":[500,300]})", {area.x + (area.width - 500) / 2, area.y + (area.height - 300) / 2, 500, 300}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_state_file(c.file);
        auto window = created(create_window(app(), std::nullopt, std::nullopt));
        ASSERT_TRUE(window);
        EXPECT_EQ(geometry_of(*window), c.expected);
        EXPECT_TRUE(recorded().restored(window->label(), kRestoreMaximized));
        // A new window may take over the maximized state of main but not the rest, such as its
        // position.
        EXPECT_FALSE(recorded().restored(window->label(), kRestoreAll));
        close(window);
    }
}

TEST(CreateWindow, WithoutAUsableSavedSizeKeepsTheTemplateSizeAndStillRestoresMaximized) {
    // The first row below writes no file, so one left by an earlier test has to go. For the same
    // reason that row must stay first, as the others leave their file behind.
    std::filesystem::remove(state_file());
    const std::optional<std::string> files[] = {std::nullopt, R"({"main":{"width":0,"height":700}})",
                                                R"({"main":{"width":900}})", "{not json"};
    for (const auto& file : files) {
        SCOPED_TRACE(file.value_or("(no file)"));
        if (file) write_state_file(*file);
        auto window = created(create_window(app(), std::nullopt, std::nullopt));
        ASSERT_TRUE(window);
        auto g = geometry_of(*window);
        // A saved size counts as a whole: with a width of 900 and no height, the width is not used
        // either.
        EXPECT_EQ(std::pair(g.width, g.height), std::pair(1280, 800));
        EXPECT_TRUE(recorded().restored(window->label(), kRestoreMaximized));
        close(window);
    }
}

TEST(CreateWindow, WhenTheConfigurationFolderIsUnknownNothingIsRestored) {
    auto& services = state<ShellServices>();
    auto kept = services.window_state_file;
    services.window_state_file = [] { return Result<stdfs::path>(fail("no home folder")); };
    // A good size is on disk, so the 1280 by 800 expected below shows that it was not applied.
    write_state_file(R"({"main":{"width":600,"height":400}})");
    auto window = created(create_window(app(), std::nullopt, std::nullopt));
    // Put back before the first ASSERT, which leaves the test on failure and would otherwise hand
    // the failing function to the tests that follow.
    services.window_state_file = kept;
    ASSERT_TRUE(window);
    auto g = geometry_of(*window);
    EXPECT_EQ(std::pair(g.width, g.height), std::pair(1280, 800));
    EXPECT_FALSE(recorded().restored(window->label(), kRestoreMaximized));
    close(window);
}

// The window-state plugin as the program configures it watches every new window; even when sizing
// stops early, it never moves or resizes a new window to the state saved for `main` by itself.
TEST(CreateWindow, TheWindowStatePluginNeverAppliesASavedPositionToANewWindow) {
    // Written before the tracker is created, so that a saved state for main is there for it to
    // find.
    write_state_file(R"({"main":{"width":600,"height":400,"x":33,"y":44,"maximized":false,"visible":true}})");
    auto tracker = plugins::window_state::WindowTracker::create(window_state_config(), state_file());
    auto& services = state<ShellServices>();
    auto kept = services.window_state_file;
    // Makes the sizing in create_window stop early. A window that still ended up at the saved size
    // or position would have got it from the tracker.
    services.window_state_file = [] { return Result<stdfs::path>(fail("no home folder")); };
    auto window = created(create_window(app(), std::nullopt, std::nullopt));
    services.window_state_file = kept;
    ASSERT_TRUE(window);
    tracker->watch(*window);  // as the plugin does for each window it is told of
    // The condition never holds, so this lets 200 ms pass in which a late move or resize would
    // show.
    wait_until([] { return false; }, std::chrono::milliseconds(200));
    auto g = geometry_of(*window);
    EXPECT_EQ(std::pair(g.width, g.height), std::pair(1280, 800));
    EXPECT_NE(std::pair(g.x, g.y), std::pair(33, 44));
    close(window);
}

TEST(CreateWindow, PlacesASourceWindowLeftOfAndAboveTheDropPointEvenOffScreen) {
    write_state_file(R"({"main":{"width":600,"height":400}})");
    // The corner lies 120 left of the drop point and 60 above it: 500, 300 gives 380, 240. It is
    // not pulled back onto the screen, so 50 gives -70.
    for (auto [x, y, corner_x, corner_y] : {std::tuple{500.0, 300.0, 380, 240}, std::tuple{50.0, 300.0, -70, 240}}) {
        auto window = created(create_window(app(), std::nullopt, std::pair{x, y}));
        ASSERT_TRUE(window);
        auto g = geometry_of(*window);
        EXPECT_EQ(std::pair(g.x, g.y), std::pair(corner_x, corner_y));
        EXPECT_EQ(std::pair(g.width, g.height), std::pair(600, 400));
        close(window);
    }
}

TEST(CreateWindow, AWindowThatCannotBeBuiltLeavesNoLogBehind) {
    // The label the next window will get is taken beforehand, so building it fails.
    auto next = state<WindowCounter>().next() + 1;
    auto record = main_record();
    // Asking the counter used up a number itself. If it gave 8, create_window will draw 9, so
    // window-9 is the label to occupy here.
    record.label = window_label(WindowKind::Empty, next);
    auto taken = app().create_window(record);
    ASSERT_TRUE(taken) << taken.error();

    auto label = create_window(app(), LogLocation{LogLocation::Kind::Url, "https://x.org/a.wpilog"}, std::nullopt);
    EXPECT_FALSE(label);
    // The log is stored before the window is built, so a failed build has to take it back, or it
    // would stay under a label without a window of its own.
    EXPECT_EQ(state<common::OpenedLog>().get(record.label), std::nullopt);
    close(*taken);
}

class Commands : public ::testing::Test {
protected:
    // Sends a command through the dispatcher with the shared application and its states. The
    // result is empty if no answer came in time, so callers check it before they look inside.
    std::optional<framework::Answer> call(std::string name, nlohmann::json args) {
        auto test = framework::testing::make_test_call(
            {.name = std::move(name), .payload = std::move(args), .app = &app(), .states = &app().states()});
        app::CommandServices services;
        services.io = &workers().io();
        services.pool = &workers().blocking_pool();
        EXPECT_TRUE(app::command_dispatcher(std::move(test.call), services));
        // The dispatcher's return value is not the answer, which may arrive later, so it is
        // awaited here.
        wait_until([&] { return test.answer->peek().has_value(); });
        return test.answer->peek();
    }
};

TEST_F(Commands, NewWindowAnswersNullAndNewSourceWindowItsLabel) {
    write_state_file(R"({"main":{"width":600,"height":400}})");
    auto before = labels();
    auto empty = call("new_window", nlohmann::json::object());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, framework::Answer::Kind::Json);
    EXPECT_EQ(empty->value, nullptr);
    // The answer of new_window is null and names no window, so the label is found by comparing the
    // sets before and after.
    std::string empty_label = added(before);
    EXPECT_TRUE(empty_label.starts_with("window-")) << empty_label;

    auto source = call("new_source_window", {{"x", 500}, {"y", 300.5}});
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->value.is_string()) << source->value.dump();
    std::string label = source->value.get<std::string>();
    EXPECT_EQ(label, window_label(WindowKind::Source, std::uint32_t(number_of(empty_label) + 1)));
    auto window = app().find_window(label);
    ASSERT_TRUE(window);
    auto g = geometry_of(*window);
    // Whole numbers and fractions are both accepted, and the corner is rounded: 500 - 120 = 380,
    // and 300.5 - 60 = 240.5 becomes 241.
    EXPECT_EQ(std::pair(g.x, g.y), std::pair(380, 241));
    close(window);
    close(app().find_window(empty_label));
}

TEST_F(Commands, NewSourceWindowRefusesMissingOrIllTypedArgumentsWithoutAWindow) {
    auto before = labels();
    struct Case {
        nlohmann::json args;
        const char* error;
    };
    // A missing key and a key set to null are different errors: the first is reported as missing,
    // the second as a wrong type.
    const Case cases[] = {
        {{{"x", 1}}, "invalid args `y` for command `new_source_window`: command new_source_window missing required key y"},
        {{{"x", "1"}, {"y", 2}},
         "invalid args `x` for command `new_source_window`: invalid type: string \"1\", expected f64"},
        {{{"x", 1}, {"y", nullptr}}, "invalid args `y` for command `new_source_window`: invalid type: null, expected f64"},
    };
    for (const auto& c : cases) {
        auto answer = call("new_source_window", c.args);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->kind, framework::Answer::Kind::Error);
        EXPECT_EQ(answer->value, c.error);
    }
    EXPECT_EQ(labels(), before);
}

TEST(WindowEventsGui, DestroyingAWindowClearsItsStateAndLateFocusEventsCreateNoAgentRecord) {
    auto window = created(create_window(app(), LogLocation{LogLocation::Kind::Path, "/b.wpilog"}, std::nullopt));
    ASSERT_TRUE(window);
    std::string label = window->label();
    state<common::WindowHasSource>().store(label, true);
    state<common::OpenedLink>().store(label, "/logs/1");
    // The handler is called directly, so this test doesn't depend on the display giving the hidden
    // window the focus.
    on_window_event(*window, {framework::WindowEvent::Kind::Focused, true});
    EXPECT_EQ(last_focused_label(app().states()), label);
    EXPECT_EQ(state<agent::window::AgentWindows>().labels(), std::vector<std::string>{label});

    close(window);
    EXPECT_EQ(state<common::OpenedLog>().get(label), std::nullopt);
    EXPECT_EQ(state<common::WindowHasSource>().get(label), std::nullopt);
    EXPECT_EQ(state<common::OpenedLink>().get(label), std::nullopt);
    EXPECT_TRUE(state<agent::window::AgentWindows>().labels().empty());
    // Closing leaves the last focused label alone, so code that reads it has to expect the name of
    // a window that is gone.
    EXPECT_EQ(last_focused_label(app().states()), label);

    // A focus change that reaches the handler for the destroyed window leaves no record behind.
    on_window_event(*window, {framework::WindowEvent::Kind::Focused, false});
    // The shared pointer kept the object alive after closing, so the handler could still be called
    // with it. A record made now would stay, because the clean-up for this window has already run.
    EXPECT_TRUE(state<agent::window::AgentWindows>().labels().empty());
    // The label is shared by the tests and would otherwise go on naming the closed window.
    state<LastFocused>().set("main");
}

TEST(WindowEventsGui, RealFocusChangesReachTheHandler) {
    auto window = created(create_window(app(), std::nullopt, std::nullopt));
    ASSERT_TRUE(window);
    // Nothing calls the handler here: the event has to come from the display through the hook
    // given to the builder.
    window->show();
    window->set_focus();
    EXPECT_TRUE(wait_until([&] { return last_focused_label(app().states()) == window->label(); }));
    // This lookup creates a record if there is none, so its presence proves nothing; the flag and
    // the time stamp below show that the handler ran.
    auto record = agent::window::agent_window(state<agent::window::AgentWindows>(), window->label());
    auto focus = record->focus_state.with([](agent::window::FocusState& s) { return s; });
    EXPECT_TRUE(focus.focused);
    EXPECT_TRUE(focus.last_focused_at.has_value());
    close(window);
    EXPECT_TRUE(state<agent::window::AgentWindows>().labels().empty());
    state<LastFocused>().set("main");
}

TEST(DeepLinks, ALogGoesToTheLastFocusedFreeWindowOrElseToANewOne) {
    write_state_file(R"({"main":{"width":600,"height":400}})");
    auto free_window = created(create_window(app(), std::nullopt, std::nullopt));
    ASSERT_TRUE(free_window);
    // Set by hand, as the window is hidden and gets no focus event of its own.
    state<LastFocused>().set(free_window->label());
    auto before = labels();
    // The last link of an event is the one that counts. Here that is the log, so the link to
    // logs/9 in front of it is not stored.
    app().emit("deep-link://new-url", nlohmann::json::array({"ombrix://logs/9", "ombrix://open?url=https%3A%2F%2Fx.org%2F1.wpilog"}));
    // Host listeners hear events from the main loop.
    EXPECT_TRUE(wait_until([&] { return state<common::OpenedLog>().get(free_window->label()).has_value(); }));
    EXPECT_EQ(state<common::OpenedLog>().get(free_window->label()), (LogLocation{LogLocation::Kind::Url, "https://x.org/1.wpilog"}));
    EXPECT_EQ(labels(), before);

    // The same window now holds a log it has not taken: the next one opens a new window.
    app().emit("deep-link://new-url", nlohmann::json::array({"https://ombrix.studio/open?url=https%3A%2F%2Fx.org%2F2.wpilog"}));
    EXPECT_TRUE(wait_until([&] { return labels().size() == before.size() + 1; }));
    std::string label = added(before);
    EXPECT_TRUE(label.starts_with("window-")) << label;
    EXPECT_EQ(state<common::OpenedLog>().get(label), (LogLocation{LogLocation::Kind::Url, "https://x.org/2.wpilog"}));
    // The log still waiting in the first window must not be replaced by the second one.
    EXPECT_EQ(state<common::OpenedLog>().get(free_window->label()), (LogLocation{LogLocation::Kind::Url, "https://x.org/1.wpilog"}));

    // In-app links go to the last focused window; malformed events are ignored.
    app().emit("deep-link://new-url", nlohmann::json::array({"ombrix://shared/d1", "::"}));
    // The event before ends in a malformed link and is ignored as a whole; had its first link
    // counted, "/shared/d1" could have been found below. This one is stored without its fragment,
    // as "/runs/7".
    app().emit("deep-link://new-url", nlohmann::json::array({"ombrix://runs/7#x"}));
    EXPECT_TRUE(wait_until([&] { return state<common::OpenedLink>().get(free_window->label()).has_value(); }));
    EXPECT_EQ(state<common::OpenedLink>().get(free_window->label()), "/runs/7");
    close(app().find_window(label));
    close(free_window);
    state<LastFocused>().set("main");
}

TEST(SecondLaunch, OpensItsArgumentInANewWindowAndLeavesOwnLinksToTheDeepLinkPass) {
    auto before = labels();
    // The first argument is the program's name. The relative path is resolved against the folder
    // of the second launch, not that of the running program. The window exists when the call
    // returns, so no wait is needed.
    on_second_instance(app(), {"ombrix", "rel.wpilog"}, "/home/someone/logs");
    std::string label = added(before);
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(state<common::OpenedLog>().get(label), (LogLocation{LogLocation::Kind::Path, "/home/someone/logs/rel.wpilog"}));
    close(app().find_window(label));

    // The scheme is recognised whatever its letter case. No window opens here, since the link
    // reaches the program as a deep link event as well and would otherwise be handled twice.
    on_second_instance(app(), {"ombrix", "OMBRIX://open?url=x"}, "/home/someone/logs");
    EXPECT_EQ(labels(), before);

    // A launch without an argument still opens a window, but with no log.
    on_second_instance(app(), {"ombrix"}, "/");
    label = added(before);
    ASSERT_FALSE(label.empty());
    EXPECT_EQ(state<common::OpenedLog>().get(label), std::nullopt);
    close(app().find_window(label));
}

TEST(SignIn, ANavigationToASignInPageStaysOutOfTheWindowAndOpensInTheBrowser) {
    // The test waits for this file to appear, so an old one would end the wait too early.
    std::filesystem::remove(launcher_output());
    auto window = app().find_window("main");
    ASSERT_TRUE(window);
    // The address is compared at the end, so it is read once the first page has finished loading.
    ASSERT_TRUE(wait_until([&] { return !window->loading(); }));
    std::string page = window->url();
    window->navigate("https://accounts.google.com/o/oauth2/v2/auth?client_id=a&scope=b#frag");
    ASSERT_TRUE(wait_until([] { return std::filesystem::exists(launcher_output()); }));
    std::ifstream in(launcher_output());
    std::stringstream opened;
    opened << in.rdbuf();
    // The address has to arrive as one argument and unchanged, with its ampersand and fragment.
    EXPECT_EQ(opened.str(), "https://accounts.google.com/o/oauth2/v2/auth?client_id=a&scope=b#frag");
    // The result is not checked: a load that did start gets up to 500 ms to finish, so that a
    // changed address would show below.
    wait_until([&] { return !window->loading(); }, std::chrono::milliseconds(500));
    EXPECT_EQ(window->url(), page);
}

}  // namespace
