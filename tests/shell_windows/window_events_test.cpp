/*
 * Drives the handlers for focus changes, destroyed windows and program exit against a state
 * registry in memory, without a display. The fixture fills the registry, own_everything gives a
 * label an entry in the states that clean-up touches, and each test then calls a handler and looks
 * at what went and what stayed. Exports write a real partial file and the exit test starts real
 * processes, so those effects are checked on disk and in the process table. Work that ends on
 * another thread is awaited with eventually.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <future>

#include "base/process/process.hpp"
#include "base/runtime/runtime.hpp"
#include "src/app/window_events/window_events.hpp"
#include "support.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/run_task.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using namespace ombrix;
using namespace ombrix::app::window_events;
using namespace ombrix::common::handover;
using shell_test::state;
namespace stdfs = std::filesystem;

using Clock = std::chrono::system_clock;

// The system clock counts from 1970, so at_millis(1000) is one second after it and a record
// stamped with it reads 1000.
Clock::time_point at_millis(std::uint64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

// Returns a copy, so a later record_focus doesn't show in it and a test has to ask again after
// each change.
agent::window::FocusState focus_of(framework::StateRegistry& states, const std::string& label) {
    return agent::window::agent_window(state<agent::window::AgentWindows>(states), label)
        ->focus_state.with([](agent::window::FocusState& s) { return s; });
}

// The video export tasks of these tests run on the shared test runtime.
using test_runtime::run;

using ombrix::testing::eventually;

// Whether a process of the group still runs; an ended one that nobody reaped yet does not count.
bool group_alive(pid_t group) {
    // Entries without a readable stat are passed over: /proc also holds folders that are no
    // process, and a process may end during the walk.
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        // "pid (name) state ppid pgrp ...": the name may hold spaces, so fields are counted after it.
        auto close = stat.rfind(')');
        // The last parenthesis is searched because the name may hold one itself: in "12 (a) b) S 1
        // 9" the fields start after "b)", which gives state S, parent 1 and group 9.
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char run_state = 0;
        long parent = 0, pgrp = 0;
        fields >> run_state >> parent >> pgrp;
        if (pgrp == group && run_state != 'Z' && run_state != 'X') return true;
    }
    return false;
}

class WindowEvents : public ::testing::Test {
protected:
    WindowEvents() {
        // The state helper dereferences what it finds, so the types have to be managed before a
        // test body asks for them.
        shell_test::manage_states(states);
        folder = temp.path();
    }

    // Gives a window one of everything the clean-up clears.
    struct Owned {
        // Kept from the set-up, because after the clean-up the label no longer leads to these
        // entries.
        stdfs::path video_file;
        std::uint64_t stream_id = 0;
        std::uint64_t download_id = 0;
        // A stop token shares its stop state, so it can still be asked once the registry has
        // dropped the download.
        std::stop_token download_cancel;
    };
    // The download registry is keyed by the id, so the caller must pass a different one for each
    // window of a test. The stream id is handed out by its own registry.
    Owned own_everything(const std::string& label, std::uint64_t download_id) {
        Owned owned;
        owned.video_file = folder / (label + ".mp4");
        auto started = run(video::start_video(state<video::VideoExports>(states), label, owned.video_file.string(), 30));
        EXPECT_TRUE(started) << started.error();
        // The encoder may create its file after start_video has returned. Without this wait a
        // later check that the file is gone could pass because it had not been written yet.
        EXPECT_TRUE(eventually([&] { return stdfs::exists(owned.video_file); }));
        owned.stream_id = *state<camera_stream::ActiveCameraStreams>(states).start_camera_stream(label, "http://127.0.0.1/cam");
        log_url::UrlDownload download{label, {}};
        owned.download_id = download_id;
        // Taken before the download is moved into the registry below.
        owned.download_cancel = download.cancel_signal.token();
        state<log_url::ActiveUrlDownloads>(states).register_download(download_id, std::move(download));
        state<common::OpenedLog>(states).store(label, {common::LogLocation::Kind::Path, "/x.wpilog"});
        state<common::WindowHasSource>(states).store(label, true);
        state<common::OpenedLink>(states).store(label, "/logs/x");
        agent::window::agent_window(state<agent::window::AgentWindows>(states), label);
        state<plugins::WindowResources>(states).add<std::string>(label, std::make_shared<const std::string>("update"));
        return owned;
    }

    // Declared before the states, so that it outlives the threads of a simulation they hold.
    shell_test::FakeApp app;
    framework::StateRegistry states;
    ombrix::testing::TempFolder temp;
    stdfs::path folder;
};

TEST_F(WindowEvents, FocusStampsTheAgentRecordAndOnlyGainingMovesTheLastFocusedWindow) {
    record_focus(states, "window-2", true, at_millis(1000));
    EXPECT_EQ(state<LastFocused>(states).get(), "window-2");
    auto focus = focus_of(states, "window-2");
    EXPECT_TRUE(focus.focused);
    EXPECT_EQ(focus.last_focused_at, 1000u);

    // Losing the focus stamps the record as well, so window-2 goes from 1000 to 2500, while the
    // last focused label changes through the gain of window-3.
    record_focus(states, "window-2", false, at_millis(2500));
    record_focus(states, "window-3", true, at_millis(2501));
    focus = focus_of(states, "window-2");
    EXPECT_FALSE(focus.focused);
    EXPECT_EQ(focus.last_focused_at, 2500u);
    EXPECT_EQ(state<LastFocused>(states).get(), "window-3");

    // A clock before 1970 stamps 0.
    record_focus(states, "window-3", false, Clock::time_point(std::chrono::milliseconds(-5)));
    EXPECT_EQ(focus_of(states, "window-3").last_focused_at, 0u);
    // The event before was a loss of focus, so window-3 keeps its place although no window has the
    // focus now.
    EXPECT_EQ(state<LastFocused>(states).get(), "window-3");
}

// Both windows own the same kinds of things, so a clean-up that emptied a whole registry instead
// of one label's entries would fail the second half.
TEST_F(WindowEvents, DestroyingAWindowClearsWhatItOwnedAndNothingElse) {
    auto closed = own_everything("window-2", 1);
    auto other = own_everything("window-3", 2);
    state<LastFocused>(states).set("window-2");

    // No io context has been set in ShellServices, so the export is abandoned inside this call and
    // the file can be checked right after it, without waiting.
    clean_up_window(states, "window-2");

    auto& agents = state<agent::window::AgentWindows>(states);
    EXPECT_EQ(agents.labels(), std::vector<std::string>{"window-3"});
    EXPECT_FALSE(stdfs::exists(closed.video_file));
    EXPECT_FALSE(state<video::VideoExports>(states).has("window-2"));
    EXPECT_FALSE(state<camera_stream::ActiveCameraStreams>(states).contains(closed.stream_id));
    // Dropping the entry is not enough: the download has to be told to stop as well.
    EXPECT_TRUE(closed.download_cancel.stop_requested());
    EXPECT_FALSE(state<log_url::ActiveUrlDownloads>(states).contains(closed.download_id));
    EXPECT_EQ(state<common::OpenedLog>(states).get("window-2"), std::nullopt);
    EXPECT_EQ(state<common::WindowHasSource>(states).get("window-2"), std::nullopt);
    EXPECT_EQ(state<common::OpenedLink>(states).get("window-2"), std::nullopt);
    EXPECT_TRUE(state<plugins::WindowResources>(states).ids("window-2").empty());
    // The last focused label may keep naming the closed window.
    EXPECT_EQ(state<LastFocused>(states).get(), "window-2");

    EXPECT_TRUE(state<video::VideoExports>(states).has("window-3"));
    EXPECT_TRUE(stdfs::exists(other.video_file));
    EXPECT_TRUE(state<camera_stream::ActiveCameraStreams>(states).contains(other.stream_id));
    EXPECT_FALSE(other.download_cancel.stop_requested());
    EXPECT_TRUE(state<log_url::ActiveUrlDownloads>(states).contains(other.download_id));
    EXPECT_TRUE(state<common::OpenedLog>(states).get("window-3"));
    EXPECT_TRUE(state<common::WindowHasSource>(states).get("window-3"));
    EXPECT_TRUE(state<common::OpenedLink>(states).get("window-3"));
    EXPECT_EQ(state<plugins::WindowResources>(states).ids("window-3").size(), 1u);
}

TEST_F(WindowEvents, AWindowThatOwnedNothingClosesQuietlyAndLeavesTheOthersAlone) {
    auto other = own_everything("window-3", 3);
    // This label has no entry in any of the states, so each step of the clean-up has to accept a
    // missing key.
    clean_up_window(states, "window-9");
    EXPECT_EQ(state<agent::window::AgentWindows>(states).labels(), std::vector<std::string>{"window-3"});
    EXPECT_TRUE(state<video::VideoExports>(states).has("window-3"));
    EXPECT_TRUE(stdfs::exists(other.video_file));
    EXPECT_TRUE(state<camera_stream::ActiveCameraStreams>(states).contains(other.stream_id));
    EXPECT_FALSE(other.download_cancel.stop_requested());
    EXPECT_TRUE(state<log_url::ActiveUrlDownloads>(states).contains(other.download_id));
    EXPECT_TRUE(state<common::OpenedLog>(states).get("window-3"));
}

TEST_F(WindowEvents, TheVideoIsAbandonedByATaskOnTheRuntime) {
    // The runtime is not started yet, so a task posted to its io context stays queued. That makes
    // the moment between the clean-up and the end of the export visible. Being a local, the
    // runtime is gone before the fixture's states that its task uses.
    runtime::Runtime tasks(runtime::Runtime::Options{.workers = 1});
    state<ShellServices>(states).io = &tasks.io();
    auto owned = own_everything("window-2", 1);
    clean_up_window(states, "window-2");
    // Everything else is cleared at once; the encoder is stopped when the task runs.
    EXPECT_TRUE(state<video::VideoExports>(states).has("window-2"));
    EXPECT_TRUE(owned.download_cancel.stop_requested());
    tasks.start();
    EXPECT_TRUE(eventually([&] { return !stdfs::exists(owned.video_file); }));
    EXPECT_FALSE(state<video::VideoExports>(states).has("window-2"));
}

TEST_F(WindowEvents, ExitEndsEveryAgentEndpointAndKillsTheSimulationWithItsChildren) {
    own_everything("window-2", 1);
    own_everything("main", 2);
    // A simulation whose Gradle wrapper stand-in starts a child of its own, as the build tool does.
    auto project = folder / "project";
    stdfs::create_directories(project);
    std::ofstream(project / "build.gradle") << "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\n"
                                               "wpi.sim.addWebsocketsServer().defaultEnabled = true\n";
    // The script writes the pid of its background sleep and then waits for it, so two generations
    // of processes are running when the exit comes.
    std::ofstream(project / "gradlew") << "sleep 60 &\necho $! > grandchild.pid\nwait\n";
    auto& simulation = state<simulator::Simulator>(states);
    auto started = simulator::start_simulation(app, simulation, project.string(), std::nullopt, {});
    ASSERT_TRUE(started) << started.error();
    std::string grandchild;
    ASSERT_TRUE(eventually([&] {
        std::ifstream in(project / "grandchild.pid");
        grandchild.assign(std::istreambuf_iterator<char>(in), {});
        // The shell creates the file before echo fills it. The closing newline shows that the
        // whole number is there; stoi then stops at that newline.
        return !grandchild.empty() && grandchild.back() == '\n';
    }));
    pid_t grandchild_pid = std::stoi(grandchild);

    clean_up_at_exit(states);

    EXPECT_TRUE(state<agent::window::AgentWindows>(states).labels().empty());
    // The wrapper and its own child are gone, and the simulation's waiter has seen the end.
    EXPECT_TRUE(eventually([&] {
        // Signal 0 delivers nothing and just asks whether the pid exists. An ended process is
        // still found until it has been reaped, which is one reason to wait here.
        return !simulator::simulator_running(simulation) && !group_alive(grandchild_pid) &&
               ::kill(grandchild_pid, 0) != 0;
    }));
}

TEST_F(WindowEvents, ExitWithoutASimulationEndsTheAgentEndpointsAndCancelsTheVideos) {
    auto owned = own_everything("window-2", 1);
    clean_up_at_exit(states);
    // Checked without waiting: the export has to end inside the exit call, since a task left for
    // later might not run before the process is gone.
    EXPECT_FALSE(state<video::VideoExports>(states).has("window-2"));
    EXPECT_FALSE(stdfs::exists(owned.video_file));
    EXPECT_TRUE(state<agent::window::AgentWindows>(states).labels().empty());
    EXPECT_FALSE(simulator::simulator_running(state<simulator::Simulator>(states)));
    // Exit is not a clean-up of each window: the entry for the opened log stays.
    EXPECT_TRUE(state<common::OpenedLog>(states).get("window-2"));
}

}  // namespace
