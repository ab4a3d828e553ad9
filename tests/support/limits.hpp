#pragma once
// The bound of a test's wait for work that should finish: a page answering a script, a program
// starting or ending, a window shown, a reply on a socket. A wait ends as soon as what it waits for
// happens, so the bound only says when to give up; it is sized for a machine loaded many times over
// (the whole suite in parallel beside other busy programs), never for a quiet one. Waits that show that
// something does NOT happen keep their own short spans: a slow machine only makes them easier to pass.

#include <chrono>

namespace ombrix::testing {

inline constexpr std::chrono::milliseconds kWorkLimit = std::chrono::minutes(2);

}  // namespace ombrix::testing
