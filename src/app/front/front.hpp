#pragma once
// The command-line front: the one place that chooses what a process does (the desktop program with
// an optional log, the MCP server, the MCP installer, or one agent command), with help, version and
// usage errors.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace ombrix::app::front {

// A log named on the command line: a local file path or an http(s) URL, as typed.
struct LogLocation {
    enum class Kind { path, url };
    Kind kind = Kind::path;
    std::string text;

    bool operator==(const LogLocation&) const = default;
};

struct DesktopOutcome {
    std::optional<LogLocation> log;
};

struct ExitOutcome {
    int code = 0;
};

using CommandLineOutcome = std::variant<DesktopOutcome, ExitOutcome>;

// The value parser of the top-level `log` argument.
Result<LogLocation> parse_log_argument(const std::string& text);

// Chooses the role from the program's arguments (the first is the program path) and runs every
// console role to its end before answering.
CommandLineOutcome run_command_line(const std::string& version, const std::vector<std::string>& args);

}  // namespace ombrix::app::front
