/*
 * Tests what a host gets from the MCP installer: the agent read out of JSON arguments, the config
 * text, the list of agents found on PATH and the install into one of them. The config is compared
 * both in this process and with the output of the console program, each naming its own executable.
 * The PATH test puts fake programs in a temporary folder and reads back the arguments they
 * recorded.
 */
#include "src/mcp_install/commands.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "src/mcp_install/install.hpp"
#include "tests/agent/support.hpp"
#include "tests/mcp_install/fake_programs.hpp"
#include "tests/mcp_install/expected_config.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::mcp_install {
namespace {

using nlohmann::json;

// An agent may be a bare id or an object with the id as its one key and null as the value. So
// {"codex": null} gives Codex, {"codex": 1} fails on the value, and an object with no key or two
// keys fails on the count.
TEST(InstallMcpArgs, ReadsAnIdOrASingleKeyObjectAndNamesWhatIsWrong) {
    const std::string prefix = "invalid args `agent` for command `install_mcp`: ";
    struct Case {
        json args;
        // Empty when the arguments must be refused, with exactly the text in `error`.
        std::optional<CodingAgent> agent;
        std::string error;
    } cases[] = {
        {{{"agent", "vs-code"}}, CodingAgent::VsCode, ""},
        {{{"agent", {{"codex", nullptr}}}}, CodingAgent::Codex, ""},
        {json::object(), std::nullopt, prefix + "command install_mcp missing required key agent"},
        {{{"agent", json::object()}}, std::nullopt, prefix + "invalid value: map, expected map with a single key"},
        {{{"agent", {{"codex", nullptr}, {"cursor", nullptr}}}}, std::nullopt,
         prefix + "invalid value: map, expected map with a single key"},
        {{{"agent", 5}}, std::nullopt, prefix + "invalid type: integer `5`, expected string or map"},
        {{{"agent", json::array()}}, std::nullopt, prefix + "invalid type: sequence, expected string or map"},
        {{{"agent", {{"codex", 1}}}}, std::nullopt, prefix + "invalid type: integer `1`, expected unit"},
        {{{"agent", "VS Code"}}, std::nullopt,
         prefix + "unknown variant `VS Code`, expected one of `claude-code`, `codex`, `antigravity-cli`, `vs-code`, "
                  "`cursor`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto args = read_install_mcp_args(c.args);
        if (c.agent) {
            ASSERT_TRUE(args) << args.error();
            EXPECT_EQ(args->agent, *c.agent);
        } else {
            ASSERT_FALSE(args);
            EXPECT_EQ(args.error(), c.error);
        }
    }
}

TEST(McpConfig, IsTheTextThatTheConsoleInstallPrintsForTheSameExecutable) {
    auto config = mcp_config();
    ASSERT_TRUE(config);
    // /proc/self/exe is this test binary, so the command expected here differs from the one in the
    // console half below.
    EXPECT_EQ(*config, test::expected_config_text(std::filesystem::canonical("/proc/self/exe").string()));

    // With an empty PATH no agent is found, so the run registers nothing and still prints the
    // config.
    auto run = test::run_ombrix({"mcp", "install"}, {{"PATH", ""}});
    const std::string heading = "For other agents, add this MCP server config:\n";
    auto text = run.out.substr(run.out.find(heading) + heading.size());
    // The console ends the text with a line feed that mcp_config leaves out.
    EXPECT_EQ(text, test::expected_config_text(std::filesystem::canonical(OMBRIX_BINARY).string()) + "\n");
}

// The host commands read PATH once per process, so this one test covers them in order.
TEST(HostCommands, ListAndInstallTheAgentsOfThePathReadAtTheFirstLookup) {
    test::TempFolder temp;
    auto codex = test::write_fake_program(temp.path(), "codex");
    test::write_fake_program(temp.path(), "cursor");
    // The opener is needed for Cursor but is no agent, so the list below leaves it out.
    auto opener = test::write_fake_program(temp.path(), "xdg-open");
    // Put back when the test ends, for the tests that run after it in this process.
    ombrix::testing::ScopedEnv path("PATH", temp.path());

    EXPECT_EQ(mcp_agents(), (std::vector<SupportedAgent>{{"codex", "Codex"}, {"cursor", "Cursor"}}));
    EXPECT_EQ(ombrix::json::write(mcp_agents()),
              R"([{"id":"codex","name":"Codex"},{"id":"cursor","name":"Cursor"}])");

    // A later change of PATH is not seen.
    ::setenv("PATH", "/nowhere", 1);
    auto missing = install_mcp({CodingAgent::AntigravityCli});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Couldn't find Antigravity CLI");
    // Succeeds although PATH is now /nowhere, because the program found at the first lookup is
    // used.
    EXPECT_TRUE(install_mcp({CodingAgent::Codex}));
    EXPECT_NE(test::recorded_args(codex), "");
    EXPECT_TRUE(install_mcp({CodingAgent::Cursor}));
    // Installing into Cursor runs the opener, so its record is the one to look at.
    EXPECT_NE(test::recorded_args(opener), "");
    EXPECT_EQ(mcp_agents().size(), 2u);
}

}  // namespace
}  // namespace ombrix::mcp_install
