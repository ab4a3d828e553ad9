#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "base/process/process.hpp"
#include "src/lib/window_events/window_events.hpp"
#include "support.hpp"

namespace {

using namespace ombrix;
using namespace ombrix::shell;
using shell_test::state;
namespace stdfs = std::filesystem;

using Clock = std::chrono::system_clock;

Clock::time_point at_millis(std::uint64_t ms) { return Clock::time_point(std::chrono::milliseconds(ms)); }

agent::window::FocusState focus_of(framework::StateRegistry& states, const std::string& label) {
    return agent::window::agent_window(state<agent::window::AgentWindows>(states), label)
        ->focus_state.with([](agent::window::FocusState& s) { return s; });
}

// A video export that writes a real partial file and deletes it when abandoned, as the encoder does.
class FileExport : public video::VideoExport {
public:
    explicit FileExport(stdfs::path file) : m_file(std::move(file)) { std::ofstream(m_file) << "partial"; }
    void stop(video::StopMode mode) override {
        stops.push_back(mode);
        if (mode == video::StopMode::Cancel) stdfs::remove(m_file);
    }
    std::vector<video::StopMode> stops;

private:
    stdfs::path m_file;
};

// Whether a process of the group still runs; an ended one that nobody reaped yet does not count.
bool group_alive(pid_t group) {
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!in || !std::getline(in, stat)) continue;
        // "pid (name) state ppid pgrp ...": the name may hold spaces, so fields are counted after it.
        auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        char run_state = 0;
        long parent = 0, pgrp = 0;
        fields >> run_state >> parent >> pgrp;
        if (pgrp == group && run_state != 'Z' && run_state != 'X') return true;
    }
    return false;
}

class ClosingFlag : public camera_stream::StreamSender {
public:
    explicit ClosingFlag(std::shared_ptr<std::atomic<bool>> closed) : m_closed(std::move(closed)) {}
    ~ClosingFlag() override { m_closed->store(true); }

private:
    std::shared_ptr<std::atomic<bool>> m_closed;
};

class WindowEvents : public testing::Test {
protected:
    WindowEvents() {
        shell_test::manage_states(states);
        folder = stdfs::temp_directory_path() / ("shell-windows-" + std::to_string(::getpid()));
        stdfs::create_directories(folder);
    }
    ~WindowEvents() override { stdfs::remove_all(folder); }

    // Gives a window one of everything the clean-up clears.
    struct Owned {
        std::shared_ptr<FileExport> video;
        stdfs::path video_file;
        std::shared_ptr<std::atomic<bool>> stream_closed = std::make_shared<std::atomic<bool>>(false);
        std::shared_ptr<std::atomic<bool>> download_cancel;
    };
    Owned own_everything(const std::string& label, std::uint64_t stream_id) {
        Owned owned;
        owned.video_file = folder / (label + ".mp4");
        owned.video = std::make_shared<FileExport>(owned.video_file);
        state<video::VideoExports>(states).start(label, owned.video);
        state<camera_stream::ActiveCameraStreams>(states).insert(
            stream_id, {label, std::make_unique<ClosingFlag>(owned.stream_closed)});
        log_url::UrlDownload download{label};
        owned.download_cancel = download.cancel;
        state<log_url::ActiveUrlDownloads>(states).insert("d-" + label, download);
        state<files::OpenedLog>(states).store(label, {LogLocation::Kind::Path, "/x.wpilog"});
        state<files::WindowHasSource>(states).store(label, true);
        state<files::OpenedLink>(states).store(label, "/logs/x");
        agent::window::agent_window(state<agent::window::AgentWindows>(states), label);
        state<plugins::WindowResources>(states).add<std::string>(label, std::make_shared<const std::string>("update"));
        return owned;
    }

    framework::StateRegistry states;
    stdfs::path folder;
};

TEST_F(WindowEvents, FocusStampsTheAgentRecordAndOnlyGainingMovesTheLastFocusedWindow) {
    record_focus(states, "window-2", true, at_millis(1000));
    EXPECT_EQ(state<LastFocused>(states).get(), "window-2");
    auto focus = focus_of(states, "window-2");
    EXPECT_TRUE(focus.focused);
    EXPECT_EQ(focus.last_focused_at, 1000u);

    record_focus(states, "window-2", false, at_millis(2500));
    record_focus(states, "window-3", true, at_millis(2501));
    focus = focus_of(states, "window-2");
    EXPECT_FALSE(focus.focused);
    EXPECT_EQ(focus.last_focused_at, 2500u);
    EXPECT_EQ(state<LastFocused>(states).get(), "window-3");

    // A clock before 1970 stamps 0.
    record_focus(states, "window-3", false, Clock::time_point(std::chrono::milliseconds(-5)));
    EXPECT_EQ(focus_of(states, "window-3").last_focused_at, 0u);
    EXPECT_EQ(state<LastFocused>(states).get(), "window-3");
}

TEST_F(WindowEvents, DestroyingAWindowClearsWhatItOwnedAndNothingElse) {
    auto closed = own_everything("window-2", 1);
    auto other = own_everything("window-3", 2);
    state<LastFocused>(states).set("window-2");

    clean_up_window(states, "window-2");

    auto& agents = state<agent::window::AgentWindows>(states);
    EXPECT_EQ(agents.labels(), std::vector<std::string>{"window-3"});
    EXPECT_EQ(closed.video->stops, std::vector<video::StopMode>{video::StopMode::Cancel});
    EXPECT_FALSE(stdfs::exists(closed.video_file));
    EXPECT_FALSE(state<video::VideoExports>(states).has("window-2"));
    EXPECT_TRUE(closed.stream_closed->load());
    EXPECT_FALSE(state<camera_stream::ActiveCameraStreams>(states).contains(1));
    EXPECT_TRUE(closed.download_cancel->load());
    EXPECT_FALSE(state<log_url::ActiveUrlDownloads>(states).contains("d-window-2"));
    EXPECT_EQ(state<files::OpenedLog>(states).get("window-2"), std::nullopt);
    EXPECT_EQ(state<files::WindowHasSource>(states).get("window-2"), std::nullopt);
    EXPECT_EQ(state<files::OpenedLink>(states).get("window-2"), std::nullopt);
    EXPECT_TRUE(state<plugins::WindowResources>(states).ids("window-2").empty());
    // The last focused label may keep naming the closed window.
    EXPECT_EQ(state<LastFocused>(states).get(), "window-2");

    EXPECT_TRUE(other.video->stops.empty());
    EXPECT_TRUE(stdfs::exists(other.video_file));
    EXPECT_FALSE(other.stream_closed->load());
    EXPECT_FALSE(other.download_cancel->load());
    EXPECT_TRUE(state<log_url::ActiveUrlDownloads>(states).contains("d-window-3"));
    EXPECT_TRUE(state<files::OpenedLog>(states).get("window-3"));
    EXPECT_TRUE(state<files::WindowHasSource>(states).get("window-3"));
    EXPECT_TRUE(state<files::OpenedLink>(states).get("window-3"));
    EXPECT_EQ(state<plugins::WindowResources>(states).ids("window-3").size(), 1u);
}

TEST_F(WindowEvents, AWindowThatOwnedNothingClosesQuietly) {
    clean_up_window(states, "window-9");
    EXPECT_TRUE(state<agent::window::AgentWindows>(states).labels().empty());
}

TEST_F(WindowEvents, TheVideoIsAbandonedByATaskOnTheRuntime) {
    boost::asio::io_context io;
    state<ShellServices>(states).io = &io;
    auto owned = own_everything("window-2", 1);
    clean_up_window(states, "window-2");
    // Everything else is cleared at once; the encoder is stopped when the task runs.
    EXPECT_TRUE(owned.video->stops.empty());
    EXPECT_TRUE(owned.download_cancel->load());
    io.run_for(std::chrono::seconds(5));
    EXPECT_EQ(owned.video->stops, std::vector<video::StopMode>{video::StopMode::Cancel});
    EXPECT_FALSE(stdfs::exists(owned.video_file));
}

TEST_F(WindowEvents, ExitEndsEveryAgentEndpointAndKillsTheSimulationWithItsChildren) {
    own_everything("window-2", 1);
    own_everything("main", 2);
    // A Gradle stand-in that starts a child of its own, as the simulation's build tool does.
    process::Command command{.program = "/bin/sh", .args = {"-c", "sleep 60 & wait"}};
    command.in = command.out = command.err = process::Stdio::Null;
    auto child = process::spawn(command);
    ASSERT_TRUE(child) << child.error();
    state<simulator::Simulator>(states).set_running(simulator::RunningSimulation{std::uint32_t(child->pid()), child->tree()});

    clean_up_at_exit(states);

    EXPECT_TRUE(state<agent::window::AgentWindows>(states).labels().empty());
    auto ended = child->wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << ended.error();
    ASSERT_TRUE(*ended) << "the simulation still runs";
    EXPECT_EQ((*ended)->signal, SIGKILL);
    // The child's own child went with it: nothing of its process group is alive any more.
    bool group_gone = false;
    for (int i = 0; i < 500 && !group_gone; ++i) {
        group_gone = !group_alive(child->pid());
        if (!group_gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(group_gone);
    // The recorded simulation is left as it was.
    EXPECT_TRUE(state<simulator::Simulator>(states).is_running());
}

TEST_F(WindowEvents, ExitWithoutASimulationOnlyEndsTheAgentEndpoints) {
    own_everything("window-2", 1);
    clean_up_at_exit(states);
    EXPECT_TRUE(state<agent::window::AgentWindows>(states).labels().empty());
    EXPECT_FALSE(state<simulator::Simulator>(states).is_running());
    EXPECT_TRUE(state<files::OpenedLog>(states).get("window-2"));
}

}  // namespace
