/*
 * Turns the process arguments into one outcome: go on as the desktop program, perhaps with a log,
 * or exit with a code. A deep link, invalid UTF-8 and a leading version flag are answered before
 * the command definition is built. For the rest, build_definition turns the agent API's commands
 * into a tree of groups and actions, the parser matches the words against it, and run_command_line
 * dispatches on the match. The log travels beside the match: the positional's callback writes it
 * into a local of run_command_line.
 */
#include "src/app/front/front.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/url/url.hpp"
#include "base/utf8/utf8.hpp"
#include "src/agent/api.hpp"
#include "src/agent/blocking_run.hpp"
#include "src/agent/cli/args.hpp"
#include "src/agent/cli/runner.hpp"
#include "src/agent/flags.hpp"
#include "src/app/front/mcp_hooks.hpp"

namespace ombrix::app::front {

namespace {

using agent::cli::CommandSpec;
using agent::cli::OptionSpec;

constexpr std::string_view kDeepLinkPrefix = "ombrix://";
constexpr std::string_view kLogHelp = "Path or HTTP(S) URL of a .wpilog or .wpilogxz file to open in a new window";
constexpr std::string_view kLogRefused = "not a command, file, or HTTP(S) URL";
constexpr std::string_view kJsonHelp =
    "Input as JSON, inline, from a file with @path, or from standard input with -. Flags override its properties.";
constexpr std::string_view kWindowHelp =
    "Window to run this in, from `ombrix window list`. Defaults to the most recently focused window.";

std::string first_line(const std::string& text) {
    auto at = text.find('\n');
    std::string line = at == std::string::npos ? text : text.substr(0, at);
    // Cutting at the newline leaves the carriage return of a CRLF ending behind: "List\r\nMore" is
    // first "List\r", then "List".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

OptionSpec fixed_option(std::string id, std::string value_name, std::string help, OptionSpec::Count count) {
    OptionSpec option;
    // Copied before the next line moves `id` away; in the other order the long name would come
    // from a moved-from string.
    option.long_name = id;
    option.id = std::move(id);
    option.value_name = std::move(value_name);
    option.help = std::move(help);
    option.count = count;
    return option;
}

// The parser reads an action's options and long help only once it has entered the action, which
// takes the group's word and, later, the action's word. Only those actions get them, so only their
// input schemas are read.
bool may_enter(const std::vector<std::string>& words, std::string_view group, std::string_view action) {
    // Searching from the first occurrence of the group's word leaves the longest tail, so a stray
    // match can only let in an action too many, at the cost of a schema read. The words `window
    // list` admit that action; `list window` does not.
    auto at = std::find(words.begin(), words.end(), group);
    return at != words.end() && std::find(at + 1, words.end(), action) != words.end();
}

CommandSpec action_command(const agent::Command& command, std::string action, bool enterable) {
    CommandSpec spec;
    spec.name = std::move(action);
    spec.about = first_line(command.description);
    if (!enterable) return spec;
    spec.long_about = command.description;

    const auto& schema = command.input_schema();
    auto properties = schema.find("properties");
    bool has_properties = properties != schema.end() && properties->is_object() && !properties->empty();
    std::vector<std::string> without_flag;
    if (has_properties) {
        auto required = agent::required_properties(schema);
        for (const auto& [name, property] : properties->items()) {
            auto flag = agent::define_property_flag(name, property, required);
            if (!flag) {
                // A property that gets no flag can be given only through --json, so its name is
                // kept for that option's help: `a` and `b` add " Use it for a, b."
                without_flag.push_back(name);
                continue;
            }
            OptionSpec option;
            option.id = flag->id;
            option.long_name = flag->long_name;
            option.value_name = flag->value_name;
            option.help = flag->help;
            option.kind = flag->kind;
            // The list test comes first, so a list of booleans takes one or more values. Only a
            // single boolean may stand without its value.
            option.count = flag->list ? OptionSpec::Count::one_or_more
                           : flag->kind.type == agent::ValueKind::Type::boolean ? OptionSpec::Count::none_or_one
                                                                          : OptionSpec::Count::one;
            spec.options.push_back(std::move(option));
        }
        std::string help(kJsonHelp);
        if (!without_flag.empty()) {
            help += " Use it for ";
            for (size_t i = 0; i < without_flag.size(); ++i) help += (i ? ", " : "") + without_flag[i];
            help += ".";
        }
        spec.options.push_back(fixed_option("json", "JSON", help, OptionSpec::Count::one));
    }
    if (!command.bridge)
        spec.options.push_back(fixed_option("window", "ID", std::string(kWindowHelp), OptionSpec::Count::one));
    spec.options.push_back(fixed_option("json-output", "", "Print the result as JSON", OptionSpec::Count::flag));
    return spec;
}

CommandSpec build_definition(const std::string& version, const std::vector<std::string>& words,
                             std::optional<LogLocation>& log) {
    const agent::AgentApi& api = agent::agent_api();
    CommandSpec top;
    top.name = "ombrix";
    top.about = api.instructions;
    top.version = version;
    // The callback holds a reference to `log`, so the caller's variable must outlive the returned
    // definition and any parse with it. It answers the refusal text, or nothing once the word is
    // accepted and stored.
    top.positional = agent::cli::PositionalSpec{
        "log", "LOG", std::string(kLogHelp), [&log](const std::string& text) -> std::optional<std::string> {
            auto parsed = parse_log_argument(text);
            if (!parsed) return parsed.error();
            log = std::move(*parsed);
            return std::nullopt;
        }};

    CommandSpec mcp;
    mcp.name = "mcp";
    mcp.about = "Run the MCP server for agents over standard input and output";
    CommandSpec install;
    install.name = "install";
    install.about = "Add the ombrix MCP server to your coding agents";
    mcp.subcommands.push_back(std::move(install));
    top.subcommands.push_back(std::move(mcp));

    std::vector<CommandSpec> groups;
    for (const auto& command : api.commands) {
        auto [group, action] = agent::split_command_name(command.name);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const CommandSpec& g) { return g.name == group; });
        if (it == groups.end()) {
            CommandSpec spec;
            spec.name = std::string(group);
            // A group's word alone names no command. `mcp` above leaves this unset, because plain
            // `mcp` runs the server.
            spec.subcommand_required = true;
            groups.push_back(std::move(spec));
            // push_back may reallocate and invalidate `it`, so the position is taken again.
            it = groups.end() - 1;
        }
        it->subcommands.push_back(action_command(command, std::string(action), may_enter(words, group, action)));
    }
    // A group is described by its actions' names, such as "list, open", so this waits until all
    // commands are sorted into groups and comes before each group is moved into `top`.
    for (auto& group : groups) {
        for (size_t i = 0; i < group.subcommands.size(); ++i)
            group.about += (i ? ", " : "") + group.subcommands[i].name;
        top.subcommands.push_back(std::move(group));
    }
    return top;
}

void write_stream(FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

Result<LogLocation> parse_log_argument(const std::string& text) {
    // The URL test comes first, so a URL is not looked up on disk. Other text must name something
    // that exists and is not a directory; stat follows symbolic links, so a link to a directory is
    // refused too. The file's extension is not checked.
    if (is_http_url(text)) return LogLocation{LogLocation::Kind::url, text};
    struct stat info {};
    if (!text.empty() && ::stat(text.c_str(), &info) == 0 && !S_ISDIR(info.st_mode))
        return LogLocation{LogLocation::Kind::path, text};
    return fail(std::string(kLogRefused));
}

CommandLineOutcome run_command_line(const std::string& version, const std::vector<std::string>& args) {
    // A deep link of the program's own scheme goes straight to the desktop program, which takes the
    // link from the process arguments itself.
    if (args.size() > 1 && args[1].starts_with(kDeepLinkPrefix)) return DesktopOutcome{};

    // Standard output and error always exist for a process on this platform, so there is no console
    // to attach before printing.
    std::vector<std::string> words(args.begin() + (args.empty() ? 0 : 1), args.end());
    // This precedes the version flag, so `--version` followed by a malformed word still exits with
    // 2.
    for (const auto& word : words) {
        if (utf8::find_error(word)) {
            write_stream(stderr, fmt::format("error: invalid UTF-8 was detected in one or more arguments\n\n"
                                             "Usage: ombrix [OPTIONS] [LOG]\n       ombrix <COMMAND>\n\n"
                                             "For more information, try '--help'.\n"));
            return ExitOutcome{2};
        }
    }
    // The parser stops at a leading version flag before it looks at anything else, so the answer needs
    // neither the agent API nor the command definition built from it.
    if (!words.empty() && (words[0] == "--version" || words[0] == "-V")) {
        write_stream(stdout, fmt::format("ombrix {}\n", version));
        return ExitOutcome{0};
    }
    std::optional<LogLocation> log;
    CommandSpec top = build_definition(version, words, log);

    auto parsed = agent::cli::parse_command_line(top, words);
    if (auto* stop = std::get_if<agent::cli::ParseStop>(&parsed)) {
        write_stream(stop->to_stdout ? stdout : stderr, stop->text);
        return ExitOutcome{stop->code};
    }
    auto& matches = std::get<agent::cli::Matches>(parsed);
    if (matches.subcommand.empty()) return DesktopOutcome{std::move(log)};
    if (matches.subcommand == "mcp") {
        // Plain `mcp` falls through to the server, which holds this thread until it ends. A
        // failure is printed to standard error, since standard output carries the protocol.
        if (matches.sub && matches.sub->subcommand == "install") return ExitOutcome{install_mcp_servers()};
        auto served = agent::run_blocking(run_mcp_server(version), agent::console_worker_count(agent::kMcpSessionWorkers));
        if (!served) {
            write_stream(stderr, served.error() + "\n");
            return ExitOutcome{1};
        }
        return ExitOutcome{0};
    }
    const agent::cli::Matches& group = *matches.sub;
    // Groups are built with subcommand_required, so a missing action here is a broken invariant,
    // not a user's mistake, and ends in an abort instead of a usage error.
    if (group.subcommand.empty() || !group.sub) {
        write_stream(stderr, "an action is required\n");
        std::abort();
    }
    return ExitOutcome{agent::cli::run_agent_cli(matches.subcommand, group.subcommand, *group.sub)};
}

}  // namespace ombrix::app::front
