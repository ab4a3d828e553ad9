// Ending the real program with a signal, as a session that ends, Ctrl+C in its terminal or a closed
// terminal does, runs its exit clean-up: a running simulation's whole process tree is killed, a video
// export is abandoned and its partial file deleted, and the agent endpoints leave the runtime folder.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process_hygiene/support.hpp"

namespace ombrix::hygiene_test {
namespace {

// A Gradle wrapper that leaves a tree: a child, and a child of a shell that has already ended (so that
// it no longer hangs below the wrapper). Each writes its process number to `pids`, the wrapper last.
constexpr const char* kTreeWrapper =
    "sleep 60 & echo $! >> pids\n"
    "(sleep 60 & echo $! >> pids)\n"
    "echo $$ >> pids\n"
    "wait";

// Starts a video export into `video` and adds frames until its file exists; false when it can't.
::testing::AssertionResult start_export(Driver& main, const fs::path& video) {
    auto recording = main.run("start_video", {{"path", video.string()}, {"fps", 30}});
    if (!recording.contains("ok")) return ::testing::AssertionFailure() << recording;
    bool frames_taken = true;
    bool written = wait_until([&] {
        auto frame = main.run("add_video_frame", {{"rect", {0, 0, 1, 1}}});
        frames_taken = frames_taken && frame.contains("ok");
        return !frames_taken || fs::exists(video);
    });
    if (!frames_taken) return ::testing::AssertionFailure() << "a frame was refused";
    if (!written) return ::testing::AssertionFailure() << "the export wrote no file";
    return ::testing::AssertionSuccess();
}

TEST(EndingSignals, EachEndsTheProgramWithItsExitCleanUp) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        DrivenProgram driven;
        ASSERT_TRUE(driven.main) << "the main window's page did not listen";
        auto& main = driven.main;
        auto& program = driven.program;
        const fs::path agents = driven.agents();

        const fs::path project = driven.sandbox.path("work/robot");
        ASSERT_EQ(driven.start_simulation(project, kTreeWrapper), json({{"ok", nullptr}}));
        std::vector<pid_t> tree;
        ASSERT_TRUE(wait_until([&] { return (tree = simulator_test::read_pids(project / "pids")).size() == 3; })) << tree.size();
        driven.leftovers.add(tree);

        const fs::path video = driven.sandbox.path("work/match.mp4");
        ASSERT_TRUE(start_export(*main, video));
        ASSERT_EQ(agent_sockets(agents).size(), 1u);

        ASSERT_EQ(::kill(program.pid(), signal), 0);
        const auto sent = Clock::now();
        auto ended = program.wait_for(std::chrono::seconds(5));
        ASSERT_TRUE(ended) << "the program still runs 5 s after the signal";
        EXPECT_EQ(ended->code, 128 + signal);
        for (pid_t pid : tree) {
            EXPECT_TRUE(wait_until([&] { return !testing::process_runs(pid); },
                                   std::chrono::duration_cast<std::chrono::milliseconds>(sent + std::chrono::seconds(5) - Clock::now())))
                << "process " << pid << " of the simulation still runs";
        }
        EXPECT_FALSE(fs::exists(video)) << "the abandoned export's file is still there";
        EXPECT_EQ(agent_sockets(agents), std::vector<fs::path>{});
    }
}

TEST(EndingSignals, ASecondSignalRightAfterTheFirstLeavesTheCleanUpItsTime) {
    DrivenProgram driven;
    ASSERT_TRUE(driven.main) << "the main window's page did not listen";
    auto& main = driven.main;
    const fs::path agents = driven.agents();
    const fs::path video = driven.sandbox.path("work/match.mp4");
    ASSERT_TRUE(start_export(*main, video));
    ASSERT_EQ(agent_sockets(agents).size(), 1u);

    // As a user who presses Ctrl+C twice.
    ASSERT_EQ(::kill(driven.program.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(::kill(driven.program.pid(), SIGTERM), 0);
    auto ended = driven.program.wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(ended) << "the program still runs 10 s after the signals";
    // The clean-up ran to its end: the exit code of a clean exit after a signal, not death by it.
    EXPECT_EQ(ended->code, 128 + SIGTERM);
    EXPECT_FALSE(fs::exists(video)) << "the abandoned export's file is still there";
    EXPECT_EQ(agent_sockets(agents), std::vector<fs::path>{});
}

}  // namespace
}  // namespace ombrix::hygiene_test
