#pragma once
// Stand-ins for the desktop services that the shell commands use, recording what they were asked.

#include <optional>
#include <string>
#include <vector>

#include "base/main_thread.hpp"
#include "src/app/shell.hpp"

namespace ombrix::test_support {

class RecordingRecent : public app::RecentDocuments {
public:
    void add(const std::string& path) override { paths.push_back(path); }
    std::vector<std::string> paths;
};

class RecordingRestart : public app::RestartHost {
public:
    void release_single_instance() override { steps.push_back("release"); }
    std::optional<std::string> executable_path() override { return executable; }
    std::vector<std::string> arguments() override { return args; }
    void spawn(const std::string& path, const std::vector<std::string>& spawned_args) override {
        std::string step = "spawn " + path;
        for (const auto& arg : spawned_args) step += " " + arg;
        steps.push_back(step);
    }
    void exit(int code) override { steps.push_back("exit " + std::to_string(code)); }

    std::optional<std::string> executable;
    std::vector<std::string> args;
    std::vector<std::string> steps;
};

// The test's own thread as the main thread, on which the framework calls the commands.
class ThisThread : public MainThread {
public:
    void post(std::move_only_function<void()> fn) override { fn(); }
    bool is_current() const override { return true; }
};

}  // namespace ombrix::test_support
