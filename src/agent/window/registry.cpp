#include "src/agent/window/registry.hpp"

#include "src/agent/window/socket.hpp"

namespace ombrix::agent::window {

std::shared_ptr<AgentWindow> AgentWindows::get_or_create(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(std::string(label));
    if (it == m_windows.end()) {
        // Lookup and insertion under one hold of the lock, so two first callers share one record.
        it = m_windows.emplace(std::string(label), std::make_shared<AgentWindow>(generate_window_id())).first;
    }
    return it->second;
}

std::shared_ptr<AgentWindow> AgentWindows::take(std::string_view label) {
    std::lock_guard lock(m_mutex);
    auto it = m_windows.find(std::string(label));
    if (it == m_windows.end()) return nullptr;
    auto window = std::move(it->second);
    m_windows.erase(it);
    return window;
}

std::vector<std::string> AgentWindows::labels() {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> labels;
    labels.reserve(m_windows.size());
    for (const auto& [label, window] : m_windows) labels.push_back(label);
    return labels;
}

std::shared_ptr<AgentWindow> agent_window(AgentWindows& windows, std::string_view label) {
    return windows.get_or_create(label);
}

std::uint64_t unix_millis(std::chrono::system_clock::time_point time) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    // duration_cast truncates toward zero; only times from 1970 on can count, so the rounding is downward.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

void set_agent_window_focus_at(AgentWindows& windows, std::string_view label, bool gained,
                               std::chrono::system_clock::time_point now) {
    // The time is taken before the lookup, as the caller read it.
    const std::uint64_t at = unix_millis(now);
    auto window = agent_window(windows, label);
    window->focus_state.with([&](FocusState& state) {
        state.focused = gained;
        state.last_focused_at = at;
    });
}

void set_agent_window_focus(AgentWindows& windows, std::string_view label, bool gained) {
    set_agent_window_focus_at(windows, label, gained, std::chrono::system_clock::now());
}

void remove_agent_window(AgentWindows& windows, std::string_view label) {
    // The registry's lock is released before the record's task lock is taken.
    auto window = windows.take(label);
    if (!window) return;
    auto task = window->task.with([](std::optional<EndpointTask>& slot) { return std::exchange(slot, std::nullopt); });
    if (task) task->abort();
}

void remove_all_agent_windows(AgentWindows& windows) {
    for (const auto& label : windows.labels()) remove_agent_window(windows, label);
}

}  // namespace ombrix::agent::window
