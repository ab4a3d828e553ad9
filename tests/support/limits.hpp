#pragma once
// The bound of a test's wait for work that should finish: a page answering a script, a program
// starting or ending, a window shown, a reply on a socket. A wait ends as soon as what it waits for
// happens, so the bound only says when to give up; it is sized for a machine loaded many times over
// (the whole suite in parallel beside other busy programs), never for a quiet one. Waits that show that
// something does NOT happen keep their own short spans: a slow machine only makes them easier to pass.

#include <chrono>
#include <functional>
#include <thread>

namespace ombrix::testing {

inline constexpr std::chrono::milliseconds kWorkLimit = std::chrono::minutes(2);

// Asks the condition every `step` until it holds or `limit` has passed; answers whether it held. For
// waits on other threads and processes; a wait that needs the main loop to turn uses gui_test's.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = kWorkLimit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace ombrix::testing
