#include "src/simulator/simulator.hpp"

namespace ombrix::simulator {

void Simulator::set_running(std::optional<RunningSimulation> running) {
    std::lock_guard lock(m_mutex);
    m_running = std::move(running);
}

bool Simulator::is_running() const {
    std::lock_guard lock(m_mutex);
    return m_running.has_value();
}

bool Simulator::kill_running() {
    std::lock_guard lock(m_mutex);
    if (!m_running) return false;
    m_running->tree.kill();
    return true;
}

}  // namespace ombrix::simulator
