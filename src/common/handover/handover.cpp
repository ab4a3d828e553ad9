#include "src/common/handover/handover.hpp"

namespace ombrix::common::handover {

void LastFocused::set(std::string label) {
    std::lock_guard lock(m_mutex);
    m_label = std::move(label);
}

std::string LastFocused::get() const {
    std::lock_guard lock(m_mutex);
    return m_label;
}

void set_opened_log(framework::AppHandle& app, const framework::StateRegistry& states, const std::string& label,
                    LogLocation log) {
    required_state<common::OpenedLog>(states, "OpenedLog").store(label, std::move(log));
    // Emitted after the lock is released; a window that does not exist yet simply misses it and takes
    // the log when its page loads.
    app.emit_to(label, std::string(kLogOpenedEvent), nullptr);
}

void set_opened_link(framework::AppHandle& app, const framework::StateRegistry& states, std::string path) {
    std::string label = last_focused_label(states);
    required_state<common::OpenedLink>(states, "OpenedLink").store(label, std::move(path));
    app.emit_to(label, std::string(kLinkOpenedEvent), nullptr);
}

void emit_sign_in_link(framework::AppHandle& app, const std::string& url) {
    app.emit(std::string(kSignInLinkEvent), url);
}

std::string last_focused_label(const framework::StateRegistry& states) {
    return required_state<LastFocused>(states, "LastFocused").get();
}

}  // namespace ombrix::common::handover
