#include <gtest/gtest.h>

#include <filesystem>

#include "base/process/process.hpp"
#include "tests/agent/support.hpp"

namespace ombrix::agent::mcp {
namespace {

using nlohmann::json;

// The official client package, installed by tests/mcp/setup, against two fake windows.
TEST(McpClient, TheOfficialClientConnectsListsAndCallsTools) {
    const std::string folder = OMBRIX_TEST_DIR;
    ASSERT_TRUE(std::filesystem::exists(folder + "/node_modules/@modelcontextprotocol/sdk/package.json"))
        << "run tests/mcp/setup first";
    test::TempFolder windows;
    json info = {{"dashboard", nullptr}, {"source", nullptr}, {"lastFocusedAt", 1000}};
    test::FakeWindow older(windows.path(), "0000000a", info);
    info["lastFocusedAt"] = 2000;
    test::FakeWindow newer(windows.path(), "0000000b", info);

    process::Command node;
    node.program = "node";
    node.args = {folder + "/client_check.mjs", OMBRIX_BINARY};
    node.working_folder = folder;
    node.environment.set("OMBRIX_RUNTIME_DIR", windows.path());
    auto run = process::run_collect(node, std::chrono::seconds(60));
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->timed_out);
    EXPECT_EQ(run->status.code, 0) << run->out << run->err;
    // The call with a window that is no ID reached no window.
    EXPECT_TRUE(older.calls().empty());
    EXPECT_TRUE(newer.calls().empty());
}

}  // namespace
}  // namespace ombrix::agent::mcp
