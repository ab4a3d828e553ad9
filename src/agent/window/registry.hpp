#pragma once
// The agent window registry: one record per window label through which the automation agent reaches
// that window's page. Every field of a record has its own lock, held for one lookup or update only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/agent/window/handoff.hpp"
#include "src/agent/window/server.hpp"

namespace ombrix::agent::window {

// A value behind its own lock. with() holds the lock only while fn runs.
template <class T>
class Guarded {
public:
    template <class F>
    decltype(auto) with(F&& fn) {
        std::lock_guard lock(m_mutex);
        return std::forward<F>(fn)(m_value);
    }

private:
    std::mutex m_mutex;
    T m_value{};
};

struct FocusState {
    bool focused = false;
    // Milliseconds since 1970-01-01 UTC of the most recent focus change, gained or lost.
    std::optional<std::uint64_t> last_focused_at;
};

struct AgentWindow {
    explicit AgentWindow(std::string window_id) : id(std::move(window_id)) {}

    // The window ID: 8 lower-case hexadecimal digits, fixed for the record's life. It names the
    // window's socket and is the `id` of its info answer.
    const std::string id;
    // The running socket server, once the page's first agent_listen has started it.
    Guarded<std::optional<EndpointTask>> task;
    // The channel to the current page; every agent_listen replaces it.
    Guarded<std::shared_ptr<PageChannel>> channel;
    // Request ids, shared by every connection of the window and never reused while the record lives.
    std::atomic<std::uint64_t> next_request_id{0};
    // Requests that wait for the page's agent_respond.
    Guarded<PendingRequests> pending;
    Guarded<FocusState> focus_state;
};

// The managed state: window label → record. The map holds one reference per record; servers and
// connections hold their own, so a record can outlive its entry.
class AgentWindows {
public:
    std::shared_ptr<AgentWindow> get_or_create(std::string_view label);
    std::shared_ptr<AgentWindow> take(std::string_view label);
    std::vector<std::string> labels();

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<AgentWindow>> m_windows;
};

// The record of a label, created with a fresh window ID when the label has none.
std::shared_ptr<AgentWindow> agent_window(AgentWindows& windows, std::string_view label);

// Records a focus change, gained or lost, at the current system time.
void set_agent_window_focus(AgentWindows& windows, std::string_view label, bool gained);
// The same at a given time; a time before 1970 counts as 0.
void set_agent_window_focus_at(AgentWindows& windows, std::string_view label, bool gained,
                               std::chrono::system_clock::time_point now);

// Removes the label's record and aborts its socket server; a label without a record is left alone.
void remove_agent_window(AgentWindows& windows, std::string_view label);

// Removes every record, at exit.
void remove_all_agent_windows(AgentWindows& windows);

// Whole milliseconds since 1970-01-01 UTC, rounded down; 0 for earlier times.
std::uint64_t unix_millis(std::chrono::system_clock::time_point time);

}  // namespace ombrix::agent::window
