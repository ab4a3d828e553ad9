#pragma once
// What the shell hands a window from outside its page: a log to open and an in-app link to follow,
// stored under the window's label and announced to the window with an event; the page then fetches
// them with take_opened_log / take_opened_link. Also the label of the window that last gained focus,
// which decides where links and logs from outside go.

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "framework/handles.hpp"
#include "framework/state.hpp"
#include "src/common/window_state.hpp"

namespace ombrix::common::handover {

using common::LogLocation;

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kLogOpenedEvent = "log-opened";
inline constexpr std::string_view kLinkOpenedEvent = "link-opened";
inline constexpr std::string_view kSignInLinkEvent = "sign-in-link";

// The label of the window that most recently gained focus; `main` until any window has.
class LastFocused {
public:
    void set(std::string label);
    std::string get() const;

private:
    mutable std::mutex m_mutex;
    std::string m_label{kMainLabel};
};

// A managed state that start-up registered. Its absence is a fault of the program's assembly, not
// something a user can cause or mend, so it ends the program with a message naming the state.
template <class T>
T& required_state(const framework::StateRegistry& states, std::string_view name) {
    if (T* state = states.find<T>()) return *state;
    std::fprintf(stderr, "ombrix: the managed state %.*s is not registered\n", int(name.size()), name.data());
    std::abort();
}

// Stores the log for the label, replacing a waiting one, then emits `log-opened` to that label. The
// label need not belong to an open window yet: window creation stores before the window exists.
void set_opened_log(framework::AppHandle& app, const framework::StateRegistry& states, const std::string& label,
                    LogLocation log);

// Stores the in-app link for the last focused window, replacing a waiting one, then emits `link-opened`
// to it.
void set_opened_link(framework::AppHandle& app, const framework::StateRegistry& states, std::string path);

// Emits `sign-in-link` with the whole URL to every window.
void emit_sign_in_link(framework::AppHandle& app, const std::string& url);

std::string last_focused_label(const framework::StateRegistry& states);

}  // namespace ombrix::common::handover
