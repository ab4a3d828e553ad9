#pragma once
// Finding the robot projects of a Gradle build that can be simulated, and the edits of their
// build.gradle that simulation needs. The scan only reads: it proposes the edited text, and the start
// of a simulation writes it once the user has confirmed the changes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace ombrix::simulator {

// The sentences of the two changes, shown to the user and sent back by the page to confirm them.
inline constexpr std::string_view kTurnOnWebSocket = "Turn on WPILib's WebSocket server";
inline constexpr std::string_view kTurnOffGui = "Turn off the simulation GUI, whose Driver Station overwrites controller input";

// One Gradle project of the build that can be simulated.
struct SimulationTarget {
    // None for the root project; otherwise the module name as settings.gradle gives it.
    std::optional<std::string> module;
    // The Gradle task argument: ":<module>:<task>" for a module.
    std::string task;
    // Empty, or one or both sentences above, in that order.
    std::vector<std::string> changes;
    // The build file with the changes applied; with no changes it differs at most in its line endings.
    std::string patched_build_gradle;
    // The GradleRIO version year of the project, else of the root build file.
    std::optional<std::uint32_t> year;

    friend bool operator==(const SimulationTarget&, const SimulationTarget&) = default;
};

// The targets of the project folder in scan order (never an empty list), or the text to show.
Result<std::vector<SimulationTarget>> find_simulation_targets(const std::string& path);

// The target one build file describes, or none when it doesn't apply GradleRIO.
std::optional<SimulationTarget> analyse_build_gradle(std::string_view text, const std::optional<std::string>& module,
                                                     std::optional<std::uint32_t> inherited_year);

// The year of the first line naming both "GradleRIO" and "version": its first run of exactly four ASCII
// digits. None when there is no such line or it has no such run; later lines are not looked at.
std::optional<std::uint32_t> gradlerio_year(std::string_view text);

// Whether two lines are equal once all whitespace is removed from both.
bool same_words(std::string_view a, std::string_view b);

// The module names that the `include` lines of a settings.gradle text name, in order.
std::vector<std::string> settings_modules(std::string_view text);

}  // namespace ombrix::simulator
