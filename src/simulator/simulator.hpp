#pragma once
// The managed state of the robot-code simulation: the one running simulation, if any. The simulator
// itself (finding projects, running the Gradle task, reading its output) is not part of this build;
// what is here is what the exit clean-up needs of it.

#include <cstdint>
#include <mutex>
#include <optional>

#include "base/process/process.hpp"

namespace ombrix::simulator {

// A simulation that was started: the Gradle process's id and a handle that kills it with every process
// it started. The handle never signals a process that merely reuses the id.
struct RunningSimulation {
    std::uint32_t pid = 0;
    process::ProcessTree tree;
};

class Simulator {
public:
    // Replaces the running simulation (or clears it with none).
    void set_running(std::optional<RunningSimulation> running);
    bool is_running() const;
    // Kills the running simulation's process tree while holding the lock, so that no simulation can be
    // started or stopped meanwhile. The recorded simulation stays as it is. Answers whether one ran.
    bool kill_running();

private:
    mutable std::mutex m_mutex;
    std::optional<RunningSimulation> m_running;
};

}  // namespace ombrix::simulator
