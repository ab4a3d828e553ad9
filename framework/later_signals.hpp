#pragma once
// What a further ending signal does once the first has begun the application's exit: it ends the process
// at once (the signal's default action), but never before the exit clean-up has had a fair time since the
// first. One that comes sooner ends the process when that time is up, should it still run then; until
// then the clean-up goes on.

#include <chrono>
#include <initializer_list>
#include <vector>

namespace ombrix::framework {

// How long the exit clean-up has, from the first signal, before a further one ends the process.
inline constexpr std::chrono::milliseconds kExitCleanUpGrace{2000};

// Puts a handler of its own on each of the signals, in place of whatever handles them now (the event
// loop's sources stay, never to fire again), counting the grace from now. Main thread; once.
void hold_later_signals(const std::vector<int>& signals, std::chrono::milliseconds grace = kExitCleanUpGrace);

// Whether hold_later_signals() has run since the last release.
bool later_signals_held();

// Ends the hold (the application that held the signals goes): the timer goes, and whoever installs
// handlers next owns the signals. Main thread.
void release_later_signals();

}  // namespace ombrix::framework
