// The MCP registration commands as the settings page calls them, through the command dispatcher.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "src/app/commands.hpp"
#include "src/mcp_install/install.hpp"
#include "tests/lib/support.hpp"
#include "tests/mcp_install/expected_config.hpp"
#include "tests/support/framework_fakes.hpp"

namespace ombrix::app {
namespace {

using framework::Answer;
using framework::Bytes;
using framework::Payload;
using nlohmann::json;

std::optional<Answer> dispatch(const CommandServices& services, std::string name, Payload payload) {
    auto test_call = framework::testing::make_test_call({.name = std::move(name), .payload = std::move(payload)});
    if (!command_dispatcher(std::move(test_call.call), services)) return std::nullopt;
    return test_call.answer->wait();
}

std::string describe(const std::optional<Answer>& answer) {
    if (!answer) return "(not taken)";
    if (answer->kind == Answer::Kind::Raw) return "(raw)";
    return (answer->kind == Answer::Kind::Error ? "error " : "json ") + answer->value.dump();
}

// The host commands read PATH once per process, at their first lookup; this test is the only one in
// this program that looks agents up, and it makes that first lookup see a folder with one agent.
TEST(McpCommands, ListRegisterAndShowTheConfigThroughTheDispatcher) {
    test_support::TempDir bin;
    const auto codex = bin.path() / "codex";
    std::ofstream(codex) << "#!/bin/sh\necho \"$@\" > \"$0.args\"\n";
    ::chmod(codex.c_str(), 0755);

    runtime::Runtime runtime(runtime::Runtime::Options{.workers = 2});
    runtime.start();
    CommandServices services;
    services.io = &runtime.io();

    const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", bin.path().c_str(), 1);
    auto agents = dispatch(services, "mcp_agents", json::object());
    ::setenv("PATH", saved_path.c_str(), 1);
    EXPECT_EQ(describe(agents), R"(json [{"id":"codex","name":"Codex"}])");

    EXPECT_EQ(describe(dispatch(services, "install_mcp", json{{"agent", "codex"}})), "json null");
    EXPECT_TRUE(std::filesystem::exists(bin.path() / "codex.args"));

    const std::string prefix = "error \"invalid args `agent` for command `install_mcp`: ";
    EXPECT_EQ(describe(dispatch(services, "install_mcp", json::object())),
              prefix + "command install_mcp missing required key agent\"");
    EXPECT_EQ(describe(dispatch(services, "install_mcp", Bytes{1})),
              prefix + "command install_mcp expected a value for key agent but the IPC call used a bytes payload\"");
    EXPECT_EQ(describe(dispatch(services, "install_mcp", json{{"agent", "cursor"}})), "error \"Couldn't find Cursor\"");

    // mcp_config runs inline: it needs no runtime.
    auto config = dispatch(CommandServices{}, "mcp_config", json::object());
    ASSERT_TRUE(config && config->kind == Answer::Kind::Json) << describe(config);
    EXPECT_EQ(config->value, test::expected_config_text(std::filesystem::canonical("/proc/self/exe").string()));

    runtime.stop();
    runtime.join();
}

}  // namespace
}  // namespace ombrix::app
