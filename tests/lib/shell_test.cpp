#include "src/lib/shell.hpp"

#include <gtest/gtest.h>

#include "tests/lib/fakes.hpp"

namespace ombrix::files {
namespace {

using test_support::RecordingRecent;
using test_support::RecordingRestart;
using test_support::ThisThread;

TEST(NoteRecentLog, AddsThePathAsSentBeforeItReturns) {
    ThisThread main;
    set_main_thread(&main);
    RecordingRecent recent;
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
    EXPECT_EQ(host.steps, (std::vector<std::string>{"release", "spawn /opt/ombrix/ombrix --flag /logs/a.wpilog",
                                                    "exit 0"}));
}

TEST(Relaunch, StillExitsWithZeroWithoutAnExecutablePath) {
    RecordingRestart host;
    relaunch(host);
    EXPECT_EQ(host.steps, (std::vector<std::string>{"release", "exit 0"}));
}

}  // namespace
}  // namespace ombrix::files
