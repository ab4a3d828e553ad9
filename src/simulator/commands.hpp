#pragma once
// The simulator's commands, answered inline on the main thread: each reads its arguments, runs its
// body and answers before it returns.

#include "framework/invoke.hpp"

namespace ombrix::simulator {

// `path` → [{module, changes}, ...] in scan order, or the scan's error text.
framework::Answer simulator_targets(framework::CommandCall& call);
// The running simulation's path, or null.
framework::Answer simulator_running(framework::CommandCall& call);
// `path`, `module` (text, null or absent), `changes` → null, or the start's error text.
framework::Answer start_simulator(framework::CommandCall& call);
// Null, whether or not a simulation ran.
framework::Answer stop_simulator(framework::CommandCall& call);

}  // namespace ombrix::simulator
