// The window side of the agent in the built program: a real desktop process under the test run's X
// server serves its window's agent socket, answers info from its page, and takes the socket away when
// its window closes.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent_window/support.hpp"
#include "tests/shell/program.hpp"

namespace ombrix::shell_test {

// Asks the window (an X window id in hexadecimal) to close, as a window manager does when the user
// clicks its close button. In close_window.cpp, apart from the test's headers, which the X headers'
// macros would break.
bool request_close(const std::string& window_id);

namespace {

using agent::window::testing::RawClient;
using nlohmann::json;

constexpr std::string_view kPrefix = "ombrix-studio-agent-";

// The agent sockets in a folder.
std::vector<fs::path> agent_sockets(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().string().starts_with(kPrefix)) found.push_back(entry.path());
    return found;
}

TEST(BridgeProgram, TheMainWindowServesInfoAndTheConsoleOnItsSocketAndRemovesItWhenItCloses) {
    Sandbox sandbox;
    Running program(sandbox.command({}, sandbox.path("work")));
    ASSERT_TRUE(program.started());
    const fs::path folder = sandbox.path("runtime");

    std::vector<fs::path> sockets;
    ASSERT_TRUE(wait_until([&] { return (sockets = agent_sockets(folder)).size() == 1; }, 60s))
        << "agent sockets found: " << sockets.size();
    const std::string id = sockets[0].filename().string().substr(kPrefix.size());
    EXPECT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

    RawClient client(sockets[0]);
    ASSERT_EQ(client.connect_error(), 0);
    client.write(R"({"jsonrpc":"2.0","id":"first","method":"info","params":null})" "\n");
    const std::string line = client.read_line(30s);
    ASSERT_TRUE(line.ends_with("\n")) << line;
    const json answer = json::parse(line);
    EXPECT_EQ(answer["jsonrpc"], "2.0");
    EXPECT_EQ(answer["id"], "first");
    const json& info = answer["result"];
    EXPECT_EQ(info["apiVersion"], 2);
    EXPECT_EQ(info["id"], id);
    EXPECT_EQ(info["dashboard"], nullptr);
    EXPECT_EQ(info["source"], nullptr);
    ASSERT_TRUE(info.contains("focused"));
    EXPECT_TRUE(info["focused"].is_boolean());
    ASSERT_TRUE(info.contains("lastFocusedAt"));
    EXPECT_TRUE(info["lastFocusedAt"].is_null() || info["lastFocusedAt"].is_number_unsigned()) << info.dump();
    // A window that has the focus has gained it at some moment.
    if (info["focused"] == true) {
        EXPECT_TRUE(info["lastFocusedAt"].is_number_unsigned()) << info.dump();
    }
    client.close();

    // The console side finds the window and runs a command in it; the page refuses it in this build.
    auto console = [&](std::vector<std::string> args) {
        auto command = sandbox.command(std::move(args), sandbox.path("work"));
        command.out = process::Stdio::Pipe;
        command.err = process::Stdio::Pipe;
        auto output = process::run_collect(std::move(command), kWorkLimit);
        EXPECT_TRUE(output) << output.error();
        return output ? *output : process::Output{};
    };
    auto listed = console({"window", "list", "--json-output"});
    EXPECT_EQ(listed.status.code, 0) << listed.err;
    const json windows = json::parse(listed.out, nullptr, false);
    ASSERT_TRUE(windows.is_object()) << listed.out;
    ASSERT_EQ(windows["windows"].size(), 1u) << listed.out;
    EXPECT_EQ(windows["windows"][0]["id"], id);
    auto refused = console({"timeline", "update", "--json", "{}", "--window", id});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(refused.err, "This window can't run timeline_update in this build\n");
    EXPECT_EQ(refused.out, "");

    // Closing the only window ends the program, and the window's socket goes with it.
    std::vector<XWindow> shown;
    ASSERT_TRUE(wait_until([&] { return (shown = shown_windows(program.pid())).size() == 1; }));
    ASSERT_TRUE(request_close(shown[0].id));
    auto ended = program.wait_for(30s);
    ASSERT_TRUE(ended) << "the program did not end after its window closed";
    EXPECT_TRUE(agent_sockets(folder).empty());
}

}  // namespace
}  // namespace ombrix::shell_test
