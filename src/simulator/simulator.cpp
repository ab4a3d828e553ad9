#include "src/simulator/simulator.hpp"

#include <cstdlib>

#include "src/simulator/run_control.hpp"

namespace ombrix::simulator {

namespace {

std::optional<std::string> host_environment(const std::string& name) {
    // Read only; the host never changes its own environment.
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

Simulator::Simulator(LaunchSettings settings) : m_settings(std::move(settings)) {
    if (!m_settings.environment) m_settings.environment = host_environment;
    if (m_settings.supervisor.empty()) m_settings.supervisor = process::default_supervisor();
}

Simulator::~Simulator() {
    {
        std::lock_guard lock(m_emit_mutex);
        m_closing = true;
    }
    kill_running_simulation(*this);
    std::vector<Run> runs;
    {
        std::lock_guard lock(m_threads_mutex);
        runs.swap(m_runs);
    }
    for (auto& run : runs) {
        run.control->release(false);
        run.control->stop();
    }
    for (auto& run : runs)
        for (auto& thread : run.threads)
            if (thread.joinable()) thread.join();
}

void Simulator::adopt_threads(std::shared_ptr<RunControl> control, std::vector<std::thread> threads,
                              process::ProcessTree tree) {
    std::vector<Run> ended;
    {
        std::lock_guard lock(m_threads_mutex);
        std::erase_if(m_runs, [&](Run& run) {
            if (run.control->threads_ended() < static_cast<int>(run.threads.size())) return false;
            ended.push_back(std::move(run));
            return true;
        });
        m_runs.push_back({std::move(control), std::move(threads), std::move(tree)});
    }
    // Each of these threads has already returned from its work, so the joins are immediate.
    for (auto& run : ended)
        for (auto& thread : run.threads) thread.join();
}

std::vector<process::ProcessTree> Simulator::run_trees() {
    std::lock_guard lock(m_threads_mutex);
    std::vector<process::ProcessTree> trees;
    for (const auto& run : m_runs)
        if (run.control->threads_ended() < static_cast<int>(run.threads.size())) trees.push_back(run.tree);
    return trees;
}

void Simulator::emit_unless_closing(const std::function<void()>& emit) {
    std::lock_guard lock(m_emit_mutex);
    if (!m_closing) emit();
}

std::optional<std::string> simulator_running(Simulator& state) {
    std::lock_guard lock(state.mutex());
    if (!state.running()) return std::nullopt;
    return state.running()->path;
}

void stop_simulator(Simulator& state) {
    {
        std::lock_guard lock(state.mutex());
        if (auto& running = state.running()) {
            running->stopped = true;
            // Marked under the lock before the kill begins: the waiter, woken by the end of the process,
            // takes the lock after this and finds the record stopped.
            running->tree.begin_kill();
        }
    }
    // What runs that ended on their own left running; the running simulation's tree is among them too,
    // and a second request to kill it changes nothing.
    for (const auto& tree : state.run_trees()) tree.begin_kill();
}

void kill_running_simulation(Simulator& state) {
    {
        std::lock_guard lock(state.mutex());
        if (auto& running = state.running()) running->tree.kill();
    }
    for (const auto& tree : state.run_trees()) tree.kill();
}

}  // namespace ombrix::simulator
