/*
 * Checks how a log is noted as recent and how the program restarts itself. The first tests pass
 * recording fakes, which keep the paths or the steps in order instead of acting on the system. The
 * last one uses the real ProcessRestart, which notes its arguments at the start and launches a
 * real process; only releasing the instance and exiting are replaced by callbacks.
 */
#include "src/app/shell.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/lib/fakes.hpp"
#include "tests/lib/support.hpp"

namespace ombrix::app {
namespace {

using test_support::RecordingRecent;
using test_support::RecordingRestart;
using test_support::ThisThread;

TEST(NoteRecentLog, AddsThePathAsSentBeforeItReturns) {
    ThisThread main;
    // Registers a pointer to a local object, so it must be cleared again before the test ends.
    set_main_thread(&main);
    RecordingRecent recent;
    // The length 9 covers "/logs/a", the NUL and "b". That path is missing from the expected list,
    // while relative and empty ones are kept as sent.
    for (const std::string& path : std::vector<std::string>{"/logs/a.wpilog", "relative/missing.wpilog", "", "/logs/\xf0\x9f\xa4\x96.wpilog",
                             std::string("/logs/a\0b", 9)}) {
        note_recent_log(recent, {path});
    }
    set_main_thread(nullptr);
    EXPECT_EQ(recent.paths,
              (std::vector<std::string>{"/logs/a.wpilog", "relative/missing.wpilog", "", "/logs/\xf0\x9f\xa4\x96.wpilog"}));
}

TEST(Relaunch, ReleasesTheInstanceStartsTheSameProgramAndExitsWithZero) {
    RecordingRestart host;
    host.executable = "/opt/ombrix/ombrix";
    host.args = {"--flag", "/logs/a.wpilog"};
    relaunch(host);
    // The order matters as much as the steps: the instance is released before the new program
    // starts, and the exit comes last.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"release", "spawn /opt/ombrix/ombrix --flag /logs/a.wpilog",
                                                    "exit 0"}));
}

// No executable is set on the host here, so the spawn step drops out, but release and exit still
// happen.
TEST(Relaunch, StillExitsWithZeroWithoutAnExecutablePath) {
    RecordingRestart host;
    relaunch(host);
    EXPECT_EQ(host.steps, (std::vector<std::string>{"release", "exit 0"}));
}

}  // namespace
}  // namespace ombrix::app

namespace ombrix::app {
namespace {

TEST(ProcessRestart, StartsTheNotedProgramWithTheArgumentsAndEnds) {
    test_support::TempDir dir;
    const std::string marker = dir / "started";
    std::string script = "echo started > '" + marker + "'";
    char program[] = "ombrix";
    char arg_c[] = "-c";
    // argv holds char pointers, hence the writable arrays. The script isn't changed afterwards,
    // which keeps its pointer valid, and the closing nullptr isn't part of the count 3.
    char* argv[] = {program, arg_c, script.data(), nullptr};
    std::vector<std::string> steps;
    // The end callback only records its code, so the test runs on after restart.exit(0).
    auto restart = ProcessRestart::note_at_start(3, argv, [&] { steps.push_back("release"); },
                                                 [&](int code) { steps.push_back("end " + std::to_string(code)); });
    auto executable = restart.executable_path();
    ASSERT_TRUE(executable.has_value());
    EXPECT_EQ(*executable, std::filesystem::read_symlink("/proc/self/exe").string());
    // The program's own name, argv[0], isn't among the arguments.
    EXPECT_EQ(restart.arguments(), (std::vector<std::string>{"-c", script}));

    // The test executable cannot stand in for the program, so a shell takes its place with the same
    // arguments.
    restart.spawn("/bin/sh", restart.arguments());
    restart.release_single_instance();
    restart.exit(0);
    EXPECT_EQ(steps, (std::vector<std::string>{"release", "end 0"}));
    // The shell runs on its own, so the test polls for its file: 500 waits of 10 ms, about 5
    // seconds at most.
    for (int i = 0; i < 500 && !std::filesystem::exists(marker); ++i) usleep(10'000);
    ASSERT_TRUE(std::filesystem::exists(marker));
    // The shell creates the file for the redirection before echo writes to it, so it can exist and
    // still be empty for a moment.
    for (int i = 0; i < 100 && test_support::read_text(marker).empty(); ++i) usleep(10'000);
    EXPECT_EQ(test_support::read_text(marker), "started\n");
}

}  // namespace
}  // namespace ombrix::app
