/*
 * Runs the real program with `mcp install` as a child process and checks its output, its errors,
 * its exit code and the arguments each agent's program received. PATH for the child is a temporary
 * folder of fake scripts, so the agents it finds are the ones a test wrote there. The cases go
 * from all agents present, through failing ones and none, to a program whose own file has been
 * deleted. The config text is also tested directly, for a path that needs escaping.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/process/process.hpp"
#include "src/mcp_install/agents.hpp"
#include "src/mcp_install/install.hpp"
#include "tests/agent/support.hpp"
#include "tests/mcp_install/fake_programs.hpp"
#include "tests/mcp_install/expected_config.hpp"

namespace ombrix::mcp_install {
namespace {

using test::recorded_args;
using test::run_ombrix;
using test::TempFolder;
using test::write_fake_program;

// Resolved to its canonical form, because the recorded arguments and the printed config are
// compared with it character by character.
const std::string kProgram = std::filesystem::canonical(OMBRIX_BINARY).string();

// The leading line feed leaves a blank line between the agents' lines and the heading.
std::string config_tail() {
    return "\nFor other agents, add this MCP server config:\n" + test::expected_config_text(kProgram) + "\n";
}

// Written out in full, since expected_config_text accepts no path with a backslash or a quote.
// Each backslash of the path is doubled in the JSON.
TEST(McpConfigText, HasEightLinesWithThePathAsAJsonStringAndNoFinalLineFeed) {
    EXPECT_EQ(mcp_config_text(R"(C:\Apps\Divude\app.exe)"),
              "{\n"
              "  \"mcpServers\": {\n"
              "    \"ombrix\": {\n"
              "      \"command\": \"C:\\\\Apps\\\\Divude\\\\app.exe\",\n"
              "      \"args\": [\"mcp\"]\n"
              "    }\n"
              "  }\n"
              "}");
}

TEST(McpInstall, RegistersWithEveryAgentOnPathAndPrintsTheConfig) {
    TempFolder temp;
    std::map<std::string, std::string> programs;
    for (const char* name : {"claude", "codex", "agy", "code", "cursor", "xdg-open"})
        programs[name] = write_fake_program(temp.path(), name);

    auto run = run_ombrix({"mcp", "install"}, {{"PATH", temp.path()}});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out,
              "Added ombrix to Claude Code\n"
              "Added ombrix to Codex\n"
              "Added ombrix to Antigravity CLI\n"
              "Added ombrix to VS Code\n"
              "Opened Cursor to add ombrix\n" +
                  config_tail());
    EXPECT_EQ(run.code, 0);

    // Claude Code is run twice, first to remove an entry and then to add it. The fake appends both
    // runs to one file, so their order is checked too.
    EXPECT_EQ(recorded_args(programs["claude"]),
              "mcp\nremove\n--scope\nuser\nombrix\n--end--\n"
              "mcp\nadd\n--scope\nuser\nombrix\n--\n" + kProgram + "\nmcp\n--end--\n");
    EXPECT_EQ(recorded_args(programs["codex"]), "mcp\nadd\nombrix\n--\n" + kProgram + "\nmcp\n--end--\n");
    // Unlike the two commands above, this one takes no `--` before the program.
    EXPECT_EQ(recorded_args(programs["agy"]), "mcp\nadd\nombrix\n" + kProgram + "\nmcp\n--end--\n");
    // VS Code gets the whole server entry as a single argument of compact JSON, its keys in
    // alphabetical order.
    EXPECT_EQ(recorded_args(programs["code"]), "--add-mcp\n{\"args\":[\"mcp\"],\"command\":\"" + kProgram +
                                                   "\",\"name\":\"ombrix\",\"type\":\"stdio\"}\n--end--\n");
    // Cursor's own program only has to be on PATH; it is never run, and the install link goes to
    // xdg-open instead.
    EXPECT_EQ(recorded_args(programs["cursor"]), "");
    EXPECT_EQ(recorded_args(programs["xdg-open"]), cursor_install_link(kProgram) + "\n--end--\n");
}

TEST(McpInstall, AFailingAgentGoesToStandardErrorTheOthersStillRunAndTheExitCodeIsOne) {
    TempFolder temp;
    // This fake fails on every run, the removal included, yet one line is expected for Claude
    // Code, with the script's error output as the reason.
    write_fake_program(temp.path(), "claude", 1, "echo 'Claude refuses' >&2");
    auto codex = write_fake_program(temp.path(), "codex");
    write_fake_program(temp.path(), "cursor");  // no opener on PATH

    auto run = run_ombrix({"mcp", "install"}, {{"PATH", temp.path()}});
    EXPECT_EQ(run.out, "Added ombrix to Codex\n" + config_tail());
    EXPECT_EQ(run.err,
              "Couldn't add ombrix to Claude Code: Claude refuses\n"
              "Couldn't add ombrix to Cursor: No such file or directory (os error 2)\n");
    // One failure is enough for exit code 1, even though Codex was added.
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(recorded_args(codex), "");
}

// Finding no agent is no failure: the exit code stays 0 and the config is still printed, whether
// PATH is empty or names a missing folder.
TEST(McpInstall, WithNoAgentOnPathNamesTheFiveAndSucceeds) {
    for (const std::string path : {"", "/nowhere"}) {
        SCOPED_TRACE(path);
        auto run = run_ombrix({"mcp", "install"}, {{"PATH", path}});
        EXPECT_EQ(run.out,
                  "Found no supported agents (Claude Code, Codex, Antigravity CLI, VS Code, Cursor)\n" + config_tail());
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.code, 0);
    }
}

}  // namespace
}  // namespace ombrix::mcp_install

namespace ombrix::mcp_install {
namespace {

// The copy is deleted before it starts; it then runs from its open descriptor, so its own file is
// gone while it runs. Started from a descriptor it has no folder of its own to find its console part
// beside, so the loader is given the part's folder.
TEST(McpInstall, WithItsOwnExecutableGoneSaysSoAndDoesNothingElse) {
    TempFolder temp;
    const std::string copy = temp.path() + "/ombrix";
    std::filesystem::copy_file(OMBRIX_BINARY, copy);
    write_fake_program(temp.path(), "codex");
    // For a binary at /x/bin/ombrix this gives /x/lib/ombrix.
    auto parts = (std::filesystem::path(OMBRIX_BINARY).parent_path() / "../lib/ombrix").lexically_normal();
    process::Command command;
    command.program = "/bin/sh";
    // The shell takes the arguments after the script as $0, $1 and $2: the copy, the fake
    // programs' folder and the parts' folder. PATH is set only on the last command, since rm must
    // still be found through the shell's own. The final exec replaces the shell, so the status
    // collected is that of the program.
    command.args = {"-c", "exec 3<\"$0\"; rm \"$0\"; PATH=\"$1\" LD_LIBRARY_PATH=\"$2\" exec /proc/self/fd/3 mcp install", copy,
                    temp.path(), parts.string()};
    auto run = process::run_collect(command, std::chrono::seconds(20));
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->out, "");
    EXPECT_EQ(run->err, "The ombrix command isn't installed\n");
    EXPECT_EQ(run->status.code, 1);
    // Codex was on PATH, so an empty record shows that the program stopped before running any
    // agent.
    EXPECT_EQ(recorded_args(temp.path() + "/codex"), "");
}

}  // namespace
}  // namespace ombrix::mcp_install
