/*
 * Turns calls from the page into calls of the simulator's functions, and their results into JSON
 * answers. Each body returns at its first failure with that step's error text. The `module` and
 * `changes` listed for a target are what a start must send back unchanged, since start_simulation
 * compares both with a fresh scan.
 */
#include "src/simulator/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/common/args.hpp"
#include "src/simulator/simulator.hpp"

namespace ombrix::simulator {

namespace {

using framework::Answer;

common::ArgSource args_of(const framework::CommandCall& call) { return {call.name(), call.json()}; }

// The targets as the page sees them: `module` before `changes` in every object.
std::string targets_text(const std::vector<SimulationTarget>& targets) {
    std::string text = "[";
    for (const auto& target : targets) {
        // Only the opening bracket is there before the first object, so a longer text needs a
        // comma; no targets give [].
        if (text.size() > 1) text += ',';
        nlohmann::json module = target.module ? nlohmann::json(*target.module) : nlohmann::json(nullptr);
        // Formatted by hand because nlohmann::json sorts keys and would put `changes` first.
        text += fmt::format(R"({{"module":{},"changes":{}}})", module.dump(), nlohmann::json(target.changes).dump());
    }
    return text + "]";
}

}  // namespace

Answer simulator_targets(framework::CommandCall& call) {
    auto path = common::text_arg(args_of(call), "path");
    if (!path) return Answer::error(path.error());
    auto targets = find_simulation_targets(*path);
    if (!targets) return Answer::error(targets.error());
    return Answer::json_text(targets_text(*targets));
}

Answer simulator_running(framework::CommandCall& call) {
    auto state = call.state<Simulator>("state");
    if (!state) return Answer::error(state.error());
    auto path = simulator::simulator_running(**state);
    return Answer::json(path ? nlohmann::json(*path) : nlohmann::json(nullptr));
}

Answer start_simulator(framework::CommandCall& call) {
    auto state = call.state<Simulator>("state");
    if (!state) return Answer::error(state.error());
    auto source = args_of(call);
    auto path = common::text_arg(source, "path");
    if (!path) return Answer::error(path.error());
    auto module = common::optional_text_arg(source, "module");
    if (!module) return Answer::error(module.error());
    auto changes = common::text_list_arg(source, "changes");
    if (!changes) return Answer::error(changes.error());
    // Checked before the start, whose waiter thread keeps using the application to send
    // `simulator-exited`.
    if (!call.app()) return Answer::error("the call has no application to announce the simulation to");
    // Answers once Gradle has been started, not when the simulation ends.
    auto started = start_simulation(*call.app(), **state, *path, *module, *changes);
    if (!started) return Answer::error(started.error());
    return Answer::json(nullptr);
}

Answer stop_simulator(framework::CommandCall& call) {
    auto state = call.state<Simulator>("state");
    if (!state) return Answer::error(state.error());
    // The answer doesn't tell whether a run was stopped; a run's end reaches the page as
    // `simulator-exited`.
    simulator::stop_simulator(**state);
    return Answer::json(nullptr);
}

}  // namespace ombrix::simulator
