#pragma once
// The robot-code simulator: at most one simulation at a time, a Gradle task run through the project's
// wrapper under a supervisor that owns its whole process tree, watched by two output readers and one
// waiter.
// `Simulator` is the application-wide state that records the running simulation and owns the threads
// of every run, so that none of them outlives the application.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "base/result.hpp"
#include "framework/handles.hpp"
#include "src/simulator/project_scan.hpp"

namespace ombrix::simulator {

// The running simulation. `pid` names the wrapper's shell, the root of the simulation's process tree;
// `tree` kills that tree, through the supervisor that owns it, and never a process that merely reuses
// one of its numbers.
struct RunningSimulation {
    std::string path;
    std::uint32_t pid = 0;
    bool stopped = false;
    process::ProcessTree tree;
};

// How a simulation is started: the shell that runs the `gradlew` script, the supervisor helper that
// owns the run's process tree (this build's when empty), and where the environment variables that
// locate the robotics JDK are read (the host's own environment by default).
struct LaunchSettings {
    std::string shell = "/bin/sh";
    std::filesystem::path supervisor;
    std::function<std::optional<std::string>(const std::string& name)> environment;
};

// What one run's threads share besides its output: the signal that lets the waiter go once the
// start has announced the run (or tells it to give up when the start failed), and the descriptor that
// tells the readers to stop early when the application ends.
class RunControl;

class Simulator {
public:
    explicit Simulator(LaunchSettings settings = {});
    // Kills a running simulation's tree, stops the readers of every run and joins every thread.
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // The lock that guards the record; a start holds it from its check to the record being stored.
    std::mutex& mutex() { return m_mutex; }
    // The record, only under mutex().
    std::optional<RunningSimulation>& running() { return m_running; }

    const LaunchSettings& settings() const { return m_settings; }

    // Keeps the threads of a run, and the handle on its process tree, until they have ended; the
    // threads of runs that have already ended are joined on the way.
    void adopt_threads(std::shared_ptr<RunControl> control, std::vector<std::thread> threads, process::ProcessTree tree);

    // The process trees of every run whose threads still run: the running simulation's, and those of
    // runs that ended while processes they started still run (the waiter watches those until they end).
    std::vector<process::ProcessTree> run_trees();

    // Runs `emit` unless the state is being torn down, when nobody is left to hear the event.
    void emit_unless_closing(const std::function<void()>& emit);

private:
    struct Run {
        std::shared_ptr<RunControl> control;
        std::vector<std::thread> threads;
        process::ProcessTree tree;
    };

    std::mutex m_mutex;
    std::optional<RunningSimulation> m_running;
    LaunchSettings m_settings;

    std::mutex m_threads_mutex;
    std::vector<Run> m_runs;

    std::mutex m_emit_mutex;
    bool m_closing = false;
};

// The path of the running simulation, or none.
std::optional<std::string> simulator_running(Simulator& state);

// Marks the running simulation as stopped and begins the kill of its process tree, and of what earlier
// runs left running after they ended; never waits for the kill (a supervisor that doesn't answer is
// killed by the run's waiter). The record stays until the waiter takes it, and it is marked before the
// kill begins, so the waiter finds it stopped.
void stop_simulator(Simulator& state);

// Ends a running simulation as at a normal exit of the application: kills its process tree without
// marking it stopped, and what earlier runs left running. Waits for the kills, each bounded. Safe to
// call from any exit path, also when nothing runs.
void kill_running_simulation(Simulator& state);

// Checks that nothing runs, rescans the project, applies the changes the page confirmed to
// build.gradle, starts the Gradle task, records the simulation, emits "simulator-started" and hands
// the process to the readers and the waiter. The failure is the text the page shows.
Status start_simulation(framework::AppHandle& app, Simulator& state, const std::string& path,
                        const std::optional<std::string>& module, const std::vector<std::string>& changes);

// Replaces build.gradle in the target's folder (the module's folder below the project for a module)
// with `text`: written to a new file beside it and renamed over it, keeping its permissions, so that a
// failed write leaves the old file whole. A link at the name is replaced, not followed; a module folder
// that is a link is refused. The failure is the system's error text.
Status write_build_gradle(const std::string& project, const std::optional<std::string>& module, std::string_view text);

// The robotics JDK folder for a GradleRIO year: "$PUBLIC/wpilib/<year>/jdk", else
// "$HOME/wpilib/<year>/jdk", whichever exists first.
std::optional<std::string> wpilib_jdk(const LaunchSettings& settings, std::uint32_t year);

}  // namespace ombrix::simulator
