#pragma once
// A small command-line parser for the executable's command tree, built at run time: subcommands,
// long options with typed values, an optional positional argument at the top, automatic help
// (-h/--help and a `help` subcommand) and a version option. It never prints or exits by itself: it
// answers what was matched, or the text to print, the stream it belongs on and the exit code.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/agent/flags.hpp"

namespace ombrix::agent::cli {

// One value as the parser typed it.
using ArgValue = std::variant<bool, int64_t, double, std::string>;

struct OptionSpec {
    enum class Count {
        flag,          // no value; present means true
        one,           // exactly one value
        none_or_one,   // a bare flag means "true"
        one_or_more,   // every occurrence adds its values
    };
    std::string id;
    std::string long_name;
    std::string value_name;
    std::string help;
    ValueKind kind;  // the check applied to each value
    Count count = Count::one;
};

struct PositionalSpec {
    std::string id;
    std::string value_name;
    std::string help;
    // Checks a value; an error is the reason shown in the parser's report.
    std::function<std::optional<std::string>(const std::string&)> check;
};

struct CommandSpec {
    std::string name;
    std::string about;       // shown by -h
    std::string long_about;  // shown by --help; the short one when empty
    std::optional<std::string> version;
    std::optional<PositionalSpec> positional;  // excludes subcommands when given
    std::vector<OptionSpec> options;
    std::vector<CommandSpec> subcommands;
    bool subcommand_required = false;  // given without one, the help is shown as an error
};

struct Matches {
    std::map<std::string, std::vector<ArgValue>> values;
    std::string subcommand;  // empty when none matched
    std::unique_ptr<Matches> sub;

    bool has(const std::string& id) const { return values.contains(id); }
    const std::vector<ArgValue>* get(const std::string& id) const;
};

// What the parser answers instead of matches: help, version or a usage error, with its exit code.
struct ParseStop {
    std::string text;
    bool to_stdout = false;
    int code = 2;
};

using ParseOutcome = std::variant<Matches, ParseStop>;

// Parses the arguments after the program path against the top-level command.
ParseOutcome parse_command_line(const CommandSpec& top, const std::vector<std::string>& args);

// The help of a command as the help option shows it; `path` holds the names from the top down.
std::string render_help(const std::vector<const CommandSpec*>& path, bool long_form);

}  // namespace ombrix::agent::cli
