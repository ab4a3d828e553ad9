#pragma once
// One agent subcommand from parsed command line to exit code: the input object from --json and the
// flags, the call through the bridge, and the printed answer.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "src/agent/api.hpp"
#include "src/agent/bridge/bridge.hpp"
#include "src/agent/cli/args.hpp"

namespace ombrix::agent::cli {

// Runs the action of the group and answers the exit code, after everything has been written.
int run_agent_cli(const std::string& group, const std::string& action, const Matches& values);

// The JSON value of a flag's values: an array for a list flag, else the first value.
nlohmann::json flag_input_value(const ValueKind& kind, bool list, const std::vector<ArgValue>& values);

// The input object of a command from the action's --json value and property flags.
Result<nlohmann::json> build_input(const Command& command, const Matches& values);

// Runs the action through the bridge: window_list in the console, every other command in a window.
boost::asio::awaitable<Result<bridge::Reply>> cli_run_action(const bridge::BridgeSettings& settings,
                                                              const Command& command, const Matches& values,
                                                              nlohmann::json input);

struct Output {
    std::string out;
    std::string err;
    int code = 0;
};

// What the outcome writes on each stream, and the exit code.
Output render_outcome(const Result<bridge::Reply>& outcome, bool json_output);

}  // namespace ombrix::agent::cli
