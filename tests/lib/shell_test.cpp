#include "src/lib/shell.hpp"

#include <gtest/gtest.h>

#include "base/main_thread.hpp"

namespace ombrix::files {
namespace {

class RecordingRecent : public RecentDocuments {
public:
    void add(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

// A main thread that is the test's own thread.
class ThisThread : public MainThread {
public:
    void post(std::move_only_function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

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

class RecordingRestart : public RestartHost {
public:
    void release_single_instance() override { steps.push_back("release"); }
    std::optional<std::string> executable_path() override { return executable; }
    std::vector<std::string> arguments() override { return {"--flag", "/logs/a.wpilog"}; }
    void spawn(const std::string& path, const std::vector<std::string>& args) override {
        steps.push_back("spawn " + path + " " + args.at(0) + " " + args.at(1));
    }
    void exit(int code) override { steps.push_back("exit " + std::to_string(code)); }

    std::optional<std::string> executable;
    std::vector<std::string> steps;
};

TEST(Relaunch, ReleasesTheInstanceStartsTheSameProgramAndExitsWithZero) {
    RecordingRestart host;
    host.executable = "/opt/ombrix/ombrix";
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
