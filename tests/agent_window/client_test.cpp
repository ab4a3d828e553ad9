// The console side's own client against a real window server: what it finds and what it reads.

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "src/agent/bridge/bridge.hpp"
#include "src/agent/bridge/pipe_client.hpp"
#include "support.hpp"

namespace ombrix::agent::window::testing {
namespace {

namespace asio = boost::asio;
using ConsoleClient = AgentWindowFixture;

// Follows the console's client through a window's whole life on a real socket. A scripted page
// stands behind the server; discovery finds the socket, and the path it reports carries the later
// requests. These cover a result, an error from the page, an error the page didn't give, and a
// socket that has been removed.
TEST_F(ConsoleClient, FindsTheWindowInTheSharedFolderAndReadsItsAnswers) {
    auto page = listen("main");
    // Three outcomes: info, a result for timeline_update, and Refused for every other call.
    page->answer_with([](const nlohmann::json& message) -> std::optional<nlohmann::json> {
        if (message["method"] == "info") return info_page(message);
        if (message["name"] == "timeline_update")
            return nlohmann::json{{"id", message["id"]}, {"result", {{"summary", "Moved to " + message["args"]["time"].dump()}}}};
        return nlohmann::json{{"id", message["id"]}, {"error", {{"code", -32602}, {"message", "Refused"}}}};
    });
    // The fixed time of 77 ms after the epoch lets discovery's lastFocusedAt be compared exactly.
    set_agent_window_focus_at(m_windows, "main", true, std::chrono::system_clock::time_point(std::chrono::milliseconds(77)));
    const std::string id = agent_window(m_windows, "main")->id;

    // Discovery searches the private folder itself, as the console and the MCP server do.
    bridge::BridgeSettings settings;
    settings.query_limit = 5s;
    // get() blocks this thread until the coroutine ends, so the io context has to be running on
    // another one.
    auto found = asio::co_spawn(m_runtime->io(), bridge::discover_windows(settings), asio::use_future).get();
    ASSERT_TRUE(found) << found.error();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].keys.id, id);
    EXPECT_TRUE((*found)[0].keys.focused);
    EXPECT_EQ((*found)[0].keys.last_focused_at, std::optional<std::uint64_t>(77));
    EXPECT_EQ((*found)[0].keys.api_version, 2u);
    const std::string path = (*found)[0].pipe;
    EXPECT_EQ(path, socket_of("main").string());

    auto request = [&](std::string method, nlohmann::json params) {
        return asio::co_spawn(m_runtime->io(), bridge::socket_request(path, std::move(method), std::move(params)),
                              asio::use_future)
            .get();
    };
    // The time 12.5 travels as JSON to the page, whose dump() turns it back into the text 12.5 in
    // the summary.
    auto moved = request("call", {{"name", "timeline_update"}, {"args", {{"time", 12.5}}}});
    ASSERT_TRUE(std::holds_alternative<nlohmann::json>(moved));
    EXPECT_EQ(std::get<nlohmann::json>(moved), (nlohmann::json{{"summary", "Moved to 12.5"}}));

    auto refused = request("call", {{"name", "dashboard_capture"}, {"args", nlohmann::json::object()}});
    ASSERT_TRUE(std::holds_alternative<bridge::RpcError>(refused));
    EXPECT_EQ(std::get<bridge::RpcError>(refused).code, -32602);
    EXPECT_EQ(std::get<bridge::RpcError>(refused).message, "Refused");

    // The page would have said Refused, so this text shows that the server turned the name down
    // itself.
    auto listed = request("call", {{"name", "window_list"}, {"args", nlohmann::json::object()}});
    ASSERT_TRUE(std::holds_alternative<bridge::RpcError>(listed));
    EXPECT_EQ(std::get<bridge::RpcError>(listed).message, "There's no window_list command");

    // Once the window is gone the client meets a missing socket, not a hanging one.
    remove_agent_window(m_windows, "main");
    // The socket file may outlast the removal call for a moment, so the test waits. symlink_status
    // looks at the entry itself without following it.
    ASSERT_TRUE(eventually([&] { return !fs::exists(fs::symlink_status(path)); }));
    auto gone = request("info", nullptr);
    ASSERT_TRUE(std::holds_alternative<bridge::TransportError>(gone));
    // Error 2 is ENOENT: the path no longer exists, whereas a socket file nobody listens on would
    // refuse the connection.
    EXPECT_EQ(std::get<bridge::TransportError>(gone).text, "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ombrix::agent::window::testing
