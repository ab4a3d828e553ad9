// The desktop program as a whole: the built executable started as a user starts it, under the X server
// of the test run, observed through its windows, its exit status and its output.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "tests/shell/program.hpp"

namespace ombrix::shell_test {
namespace {

std::string describe(const std::vector<std::string>& titles) { return fmt::format("shown: [{}]", fmt::join(titles, " | ")); }

// A program started without a log shows one window, which names no source.
::testing::AssertionResult shows_only_the_empty_window(const Running& program) {
    std::vector<std::string> titles;
    if (wait_until([&] { return (titles = shown_titles(program.pid())) == std::vector<std::string>{kEmptyTitle}; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << describe(titles);
}

// A second launch hands its arguments to the running program and ends at once with code 0.
::testing::AssertionResult second_launch_ends(const Sandbox& sandbox, std::vector<std::string> args, const fs::path& cwd) {
    Running second(sandbox.command(std::move(args), cwd));
    if (!second.started()) return ::testing::AssertionFailure() << "the second launch did not start";
    auto ended = second.wait_for(kWorkLimit);
    if (!ended) return ::testing::AssertionFailure() << "the second launch did not end";
    if (ended->code != 0) return ::testing::AssertionFailure() << "the second launch ended with " << ended->code.value_or(-1);
    return ::testing::AssertionSuccess();
}

TEST(Program, ALogOnTheCommandLineOpensInTheMainWindowWhichThePageShows) {
    Sandbox sandbox;
    sandbox.write_log("work/a.wpilog");
    Running program(sandbox.command({"a.wpilog"}, sandbox.path("work")));
    ASSERT_TRUE(program.started());
    // The first launch hands the log over as it was typed; the page names the file and its folder.
    std::vector<std::string> expected{"a.wpilog (.) - Ombrix Divude"};
    std::vector<std::string> titles;
    EXPECT_TRUE(wait_until([&] { return (titles = shown_titles(program.pid())) == expected; })) << describe(titles);

    // The window carries the packaged icon at the large-icon size.
    auto shown = shown_windows(program.pid());
    ASSERT_EQ(shown.size(), 1u);
    auto icon = run_text("xprop", {"-id", shown[0].id, "_NET_WM_ICON"});
    EXPECT_NE(icon.find("Icon (32 x 32)"), std::string::npos) << icon.substr(0, 200);

    // The automation agent sees the same window through its socket, with the source the page shows.
    // Its socket opens as the page loads, so the list is asked again until the window is in it.
    auto list = sandbox.command({"window", "list", "--json-output"}, sandbox.path("work"));
    list.out = process::Stdio::Pipe;
    list.err = process::Stdio::Pipe;
    std::string answer;
    nlohmann::json windows;
    EXPECT_TRUE(wait_until([&] {
        auto output = process::run_collect(list, kWorkLimit);
        answer = output ? output->out + output->err : output.error();
        auto parsed = nlohmann::json::parse(output ? output->out : "", nullptr, false);
        windows = parsed.is_object() ? parsed["windows"] : nlohmann::json();
        return output && output->status.success() && windows.is_array() && !windows.empty();
    })) << answer;
    ASSERT_EQ(windows.size(), 1u) << answer;
    EXPECT_EQ(windows[0]["source"], "a.wpilog") << answer;
}

TEST(Program, ASecondLaunchHandsItsLogToTheRunningProgramAndEndsAtOnce) {
    Sandbox sandbox;
    Running first(sandbox.command({}, sandbox.path("work")));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(shows_only_the_empty_window(first));
    std::vector<std::string> titles;

    // From another working folder, with a relative name: the running program joins the two.
    auto log = sandbox.write_log("other/rel.wpilog");
    ASSERT_TRUE(second_launch_ends(sandbox, {"rel.wpilog"}, log.parent_path()));

    std::vector<std::string> expected{kEmptyTitle, log_title(log)};
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(wait_until([&] { return (titles = shown_titles(first.pid())) == expected; })) << describe(titles);
}

// A deep link that opens a log goes to the last focused window while it is free (here `main`, which
// no window focus has replaced), and to a new window once that one shows a source.
TEST(Program, ADeepLinkOpensItsLogInTheFreeMainWindowThenInANewOne) {
    Sandbox sandbox;
    Running first(sandbox.command({}, sandbox.path("work")));
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(shows_only_the_empty_window(first));
    std::vector<std::string> titles;

    ASSERT_TRUE(second_launch_ends(sandbox, {"ombrix://open?url=http%3A%2F%2F127.0.0.1%3A9%2Fa.wpilog"}, sandbox.path("work")));
    std::vector<std::string> expected{"http://127.0.0.1:9/a.wpilog - Ombrix Divude"};
    EXPECT_TRUE(wait_until([&] { return (titles = shown_titles(first.pid())) == expected; })) << describe(titles);

    ASSERT_TRUE(second_launch_ends(sandbox, {"ombrix://open?url=http%3A%2F%2F127.0.0.1%3A9%2Fb.wpilog"}, sandbox.path("work")));
    expected.push_back("http://127.0.0.1:9/b.wpilog - Ombrix Divude");
    EXPECT_TRUE(wait_until([&] { return (titles = shown_titles(first.pid())) == expected; })) << describe(titles);
}

// `main` takes its saved size and place from the window-state file; a window opened later takes only
// the saved size, centred on the screen (whose work area is the whole screen under a bare X server).
TEST(Program, MainTakesItsSavedGeometryAndANewWindowTheSavedSizeCentred) {
    Sandbox sandbox;
    fs::create_directories(sandbox.path("config/studio.ombrix"));
    std::ofstream(sandbox.path("config/studio.ombrix/.window-state.json"))
        << R"({"main":{"width":640,"height":480,"x":30,"y":40,"maximized":false,"visible":true}})";
    Running first(sandbox.command({}, sandbox.path("work")));
    ASSERT_TRUE(first.started());
    std::vector<XWindow> shown;
    ASSERT_TRUE(wait_until([&] { return (shown = shown_windows(first.pid())).size() == 1; }));
    Geometry main;
    EXPECT_TRUE(wait_until([&] { return (main = geometry(shown[0])) == Geometry{30, 40, 640, 480}; })) << main;

    auto log = sandbox.write_log("other/rel.wpilog");
    ASSERT_TRUE(second_launch_ends(sandbox, {log.string()}, sandbox.path("work")));
    std::optional<XWindow> added;
    ASSERT_TRUE(wait_until([&] {
        for (auto& window : shown_windows(first.pid()))
            if (window.title == log_title(log)) added = window;
        return added.has_value();
    }));
    const Geometry screen = screen_geometry();
    ASSERT_GT(screen.width, 640) << screen;
    ASSERT_GT(screen.height, 480) << screen;
    const Geometry centred{(screen.width - 640) / 2, (screen.height - 480) / 2, 640, 480};
    Geometry opened;
    EXPECT_TRUE(wait_until([&] { return (opened = geometry(*added)) == centred; })) << opened << " on " << screen;
}

TEST(Program, TheVersionRequestAnswersWithoutAWindow) {
    Sandbox sandbox;
    auto command = sandbox.command({"--version"}, sandbox.path("work"));
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto output = process::run_collect(command, kWorkLimit);
    ASSERT_TRUE(output) << output.error();
    EXPECT_FALSE(output->timed_out);
    EXPECT_EQ(output->status.code, 0);
    EXPECT_NE(output->out.find("2026.1.1"), std::string::npos) << output->out;
    EXPECT_EQ(output->err, "");
}

// Runs the program with its address space capped at `limit` bytes.
process::Output run_capped(const Sandbox& sandbox, std::uint64_t limit) {
    auto command = sandbox.command({fmt::format("--as={}", limit), OMBRIX_BINARY, "--version"}, sandbox.path("work"));
    command.program = "prlimit";
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto output = process::run_collect(command, kWorkLimit);
    if (!output) ADD_FAILURE() << output.error();
    return output ? *output : process::Output{};
}

// The context is built on a thread with an 8 MiB stack before anything else. With the address space
// capped just below what that stack and the building need, start-up must end with one line and code
// 101 instead of going on. The cap is found by bisection against the real executable:
// the smallest cap under which the program answers, then the caps just below it.
TEST(Program, AContextThatCannotBeBuiltEndsStartUpWithCode101) {
    Sandbox sandbox;
    std::uint64_t low = 1ull << 20, high = 64ull << 30;
    ASSERT_TRUE(run_capped(sandbox, high).status.success());
    for (int i = 0; i < 40 && high - low > (256u << 10); ++i) {
        auto middle = low + (high - low) / 2;
        (run_capped(sandbox, middle).status.success() ? high : low) = middle;
    }
    std::optional<process::Output> refused;
    for (std::uint64_t below = 256u << 10; below <= (16u << 20) && !refused; below += 256u << 10) {
        auto output = run_capped(sandbox, high - below);
        if (output.status.code == 101) refused = output;
    }
    ASSERT_TRUE(refused) << "no cap made the context thread fail; the smallest working cap was " << high;
    // Depending on where the cap bites, the thread does not start or the building on it fails.
    EXPECT_TRUE(refused->err.starts_with("unable to create thread with 8MiB stack: ") ||
                refused->err == "the generated application context panicked during creation\n")
        << refused->err;
    EXPECT_EQ(std::count(refused->err.begin(), refused->err.end(), '\n'), 1) << refused->err;
    EXPECT_EQ(refused->out, "");
}

}  // namespace
}  // namespace ombrix::shell_test
