// The command-line front through the built executable: roles, streams and exit codes.
#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "src/app/front/front.hpp"
#include "support.hpp"

namespace ombrix::app::front {
namespace {

using test::run_ombrix;

// Help asked for by flag or by the help subcommand must give the same text at each level, and
// leave the error stream empty.
TEST(CommandLineFront, HelpAndVersionGoToStandardOutputWithCodeZero) {
    // The output must begin with first_line, while usage may stand further down but has to fill a
    // line.
    struct Case {
        std::vector<std::string> args;
        std::string first_line, usage;
    };
    const std::string top = "Ombrix Divude shows FRC robot logs (WPILOG files) and live robot data on dashboards.";
    // The help of a group opens with the names of its commands instead of a sentence.
    const std::string dashboard = "list, get, capture, record, create, update, delete, duplicate, combine";
    const std::string move = "Move a pane beside another pane of the same dashboard.";
    const Case cases[] = {
        {{"--help"}, top, "Usage: ombrix [OPTIONS] [LOG]"},
        {{"-h"}, top, "Usage: ombrix [OPTIONS] [LOG]"},
        {{"help"}, top, "Usage: ombrix [OPTIONS] [LOG]"},
        {{"dashboard", "--help"}, dashboard, "Usage: ombrix dashboard <COMMAND>"},
        {{"help", "dashboard"}, dashboard, "Usage: ombrix dashboard <COMMAND>"},
        {{"mcp", "--help"}, "Run the MCP server for agents over standard input and output", "Usage: ombrix mcp [COMMAND]"},
        {{"pane", "move", "-h"}, move, "Usage: ombrix pane move [OPTIONS]"},
        {{"help", "pane", "move"}, move, "Usage: ombrix pane move [OPTIONS]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        auto run = run_ombrix(c.args);
        EXPECT_EQ(run.code, 0);
        EXPECT_TRUE(run.out.starts_with(c.first_line)) << run.out;
        // The newlines on both sides make this match a whole line, so a usage line with anything
        // before or after it fails.
        EXPECT_NE(run.out.find("\n" + c.usage + "\n"), std::string::npos) << run.out;
        EXPECT_EQ(run.err, "");
    }
    auto version = run_ombrix({"--version"});
    EXPECT_EQ(version.out, "ombrix 2026.1.1\n");
    EXPECT_EQ(version.code, 0);
}

TEST(CommandLineFront, TopHelpListsGroupsInOrderAfterMcp) {
    auto run = run_ombrix({"--help"});
    EXPECT_TRUE(run.out.starts_with("Ombrix Divude shows FRC robot logs"));
    std::vector<std::string> order = {"mcp", "window", "dashboard", "pane", "binding", "entry", "computed", "source",
                                      "timeline", "settings", "account", "team", "member", "invite", "storage", "run",
                                      "file", "robot", "tunable", "help"};
    // The search starts at the command list, so a name in the text above it can't count as an
    // entry.
    size_t at = run.out.find("Commands:\n");
    ASSERT_NE(at, std::string::npos);
    for (const auto& name : order) {
        // Each search begins where the last name was found, so a name that is present but out of
        // order fails. The newline and two spaces before it and the space after it keep "run" from
        // matching inside a description or a longer name.
        size_t next = run.out.find("\n  " + name + " ", at);
        ASSERT_NE(next, std::string::npos) << name;
        at = next;
    }
    EXPECT_NE(run.out.find("Path or HTTP(S) URL of a .wpilog or .wpilogxz file to open in a new window"), std::string::npos);
}

TEST(CommandLineFront, UsageErrorsGoToStandardErrorWithCodeTwo) {
    // Each message needs to appear somewhere in the error stream. The two long limits lie one
    // outside the signed 64-bit range, which ends at 9223372036854775807 and -9223372036854775808.
    // The link scheme counts only in small letters and without a space before it; otherwise the
    // text is judged as a log argument. An empty number has a message of its own, apart from that
    // for a bad digit.
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"dashboard"}, "Usage: ombrix dashboard <COMMAND>"},
        {{"mcp", "--version"}, "error: unexpected argument '--version' found"},
        {{"mcp", "other"}, "error: unrecognized subcommand 'other'"},
        {{"mcp", "install", "extra"}, "error: unexpected argument 'extra' found"},
        {{"OMBRIX://x"}, "error: invalid value 'OMBRIX://x' for '[LOG]': not a command, file, or HTTP(S) URL"},
        {{" ombrix://x"}, "not a command, file, or HTTP(S) URL"},
        {{"/"}, "error: invalid value '/' for '[LOG]': not a command, file, or HTTP(S) URL"},
        {{""}, "not a command, file, or HTTP(S) URL"},
        {{"/etc/hostname", "mcp"}, "error: the subcommand 'mcp' cannot be used with '[LOG]'"},
        {{"pane", "move", "--side", "Left"}, "error: invalid value 'Left' for '--side <SIDE>'\n  [possible values: left, right, top, bottom]"},
        {{"window", "update", "--focus", "yes"}, "error: invalid value 'yes' for '--focus [<FOCUS>]'"},
        {{"run", "list", "--limit", "1e3"}, "error: invalid value '1e3' for '--limit <LIMIT>': invalid digit found in string"},
        {{"run", "list", "--limit", ""}, "cannot parse integer from empty string"},
        {{"run", "list", "--limit", "9223372036854775808"}, "number too large to fit in target type"},
        {{"run", "list", "--limit", "-9223372036854775809"}, "number too small to fit in target type"},
        {{"file", "update", "--offset", "1.2.3"}, "error: invalid value '1.2.3' for '--offset <OFFSET>': invalid float literal"},
        {{"file", "update", "--offset="}, "cannot parse float from empty string"},
        {{"dashboard", "list", "--window"}, "error: a value is required for '--window <ID>' but none was supplied"},
        {{"dashboard", "list", "--json", "{}"}, "error: unexpected argument '--json' found"},
        {{"window", "list", "--window", "x"}, "error: unexpected argument '--window' found"},
    };
    for (const auto& [args, message] : cases) {
        // Labels a failure with the first two arguments, as some cases have just one.
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        auto run = run_ombrix(args);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
    }
}

TEST(CommandLineFront, ArgumentsThatAreNotUtf8AreUsageErrors) {
    // The byte 0xff can't occur in UTF-8, so the argument is refused before its value could reach
    // a window.
    auto run = run_ombrix({"dashboard", "get", "--dashboard-id", "\xff"});
    EXPECT_EQ(run.code, 2);
    EXPECT_TRUE(run.err.starts_with("error: invalid UTF-8 was detected in one or more arguments\n")) << run.err;
}

TEST(CommandLineFront, DesktopRoleWhenNoSubcommandIsGiven) {
    // These choose the desktop program, which without a display cannot build its application: it ends
    // at that step with one line and code 101, where a console role would have answered.
    for (auto args : std::vector<std::vector<std::string>>{{}, {"ombrix://open?x", "--nowhere"}, {"/etc/hostname"}}) {
        // Both variables are emptied so that the run can't open a real window on a developer's
        // desktop. The unknown flag after the link must not become a usage error, which would give
        // code 2 instead of 101.
        auto run = run_ombrix(args, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
        EXPECT_EQ(run.code, 101);
        EXPECT_TRUE(run.err.starts_with("error while building the application: ")) << run.err;
        // One newline in the whole stream means that no further lines follow the message.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST(CommandLineFront, McpRunsTheServerWhoseFailureIsPrintedWithExitCodeOne) {
    // No input is given, so the server meets the end of its input while it still waits for the
    // client's initialize request.
    auto run = run_ombrix({"mcp"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "connection closed: initialize request\n");
}

TEST(LogArgument, AcceptsHttpUrlsAndExistingFilesAsTyped) {
    EXPECT_EQ(parse_log_argument("https://example.com/a.wpilog").value(),
              (LogLocation{LogLocation::Kind::url, "https://example.com/a.wpilog"}));
    // The scheme is matched without regard to case, unlike that of an ombrix link.
    EXPECT_EQ(parse_log_argument("HTTP://host").value().kind, LogLocation::Kind::url);
    // This needs /etc/hostname to exist on the machine that runs the tests, as a path is accepted
    // only if there is a file behind it.
    EXPECT_EQ(parse_log_argument("/etc/hostname").value(), (LogLocation{LogLocation::Kind::path, "/etc/hostname"}));
    // Covers another scheme, a URL without its scheme (taken as a path that doesn't exist), a
    // folder, empty text, a missing file and a URL without a host. They share one message, since
    // the front can't tell which of the three forms was meant.
    for (const char* refused : {"ftp://example.com/a.wpilog", "example.com/a.wpilog", "/", "", "/no/such/file",
                                "http://"}) {
        auto log = parse_log_argument(refused);
        // Stops here if the text was accepted, because there would be no error to read below.
        ASSERT_FALSE(log) << refused;
        EXPECT_EQ(log.error(), "not a command, file, or HTTP(S) URL");
    }
}

}  // namespace
}  // namespace ombrix::app::front
