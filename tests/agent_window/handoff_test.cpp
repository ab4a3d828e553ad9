// Requests handed to the page and the page's answers through agent_respond.

#include <string>

#include <gtest/gtest.h>

#include "src/agent/window/connection.hpp"
#include "support.hpp"

namespace ombrix::agent::window::testing {
namespace {

// Traces a request from the client's line to the page and the page's answer back to the right
// client. The server gives each request an id of its own from a counter shared by the window's
// connections, and the answer must name that id; the reply then carries the client's id again. The
// first tests check the texts and argument reading alone, and the rest use real sockets with
// answers that are late, repeated, misdirected or never given. Most wait for the page's message
// before answering, since until then there is nothing to answer.
constexpr std::string_view kInfo = R"({"jsonrpc":"2.0","id":1,"method":"info"})" "\n";
// It has the same client id, 1, as kInfo, so a reply can't be matched to its request by that id
// alone.
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"call","params":{"name":"timeline_update","args":{"time":1}}})" "\n";

TEST(WindowRequestText, HasExactlyItsMembersInOrder) {
    EXPECT_EQ(write_window_request({WindowRequest::Method::Info, 0}), R"({"method":"info","id":0})");
    // The largest 64-bit id must come out digit for digit, which a trip through a double would
    // spoil. Null args are still written.
    EXPECT_EQ(write_window_request({WindowRequest::Method::Call, 18446744073709551615u, "a\"b\n", nullptr}),
              R"({"method":"call","id":18446744073709551615,"name":"a\"b\n","args":null})");
    // Object keys come out sorted, whatever order they were parsed in, and é isn't escaped.
    EXPECT_EQ(write_window_request({WindowRequest::Method::Call, 3, "x", nlohmann::json::parse(R"({"z":1,"a":"é"})")}),
              R"({"method":"call","id":3,"name":"x","args":{"a":"é","z":1}})");
}

TEST(JsonRpcResponse, WritesResultOrErrorAfterVersionAndId) {
    EXPECT_EQ(jsonrpc_response(nullptr, nlohmann::json(nullptr)), R"({"jsonrpc":"2.0","id":null,"result":null})" "\n");
    // The lowest 64-bit value is written as a subtraction because 9223372036854775808 doesn't fit
    // a signed literal.
    EXPECT_EQ(jsonrpc_response("a", RpcError{-9223372036854775807 - 1, "x"}),
              R"({"jsonrpc":"2.0","id":"a","error":{"code":-9223372036854775808,"message":"x"}})" "\n");
}

TEST(AgentRespondArgs, RefusesUnreadableIdsAndErrors) {
    // Numbers are judged by their JSON type, not their value: 3.0 is refused as an id although it
    // is whole. The error's code is signed, so it may be negative, but 9223372036854775808 is one
    // too many.
    struct Case {
        const char* args;
        const char* text;
    } cases[] = {
        {R"({})", "invalid args `id` for command `agent_respond`: invalid type: null, expected u64"},
        {R"({"id":"3"})", "invalid args `id` for command `agent_respond`: invalid type: string \"3\", expected u64"},
        {R"({"id":-1})", "invalid args `id` for command `agent_respond`: invalid value: integer `-1`, expected u64"},
        {R"({"id":3.0})", "invalid args `id` for command `agent_respond`: invalid type: floating point `3.0`, expected u64"},
        {R"({"id":1,"error":"bad"})",
         "invalid args `error` for command `agent_respond`: invalid type: string \"bad\", expected struct RpcError"},
        {R"({"id":1,"error":{"code":1.0,"message":"m"}})",
         "invalid args `error` for command `agent_respond`: invalid type: floating point `1.0`, expected i64"},
        {R"({"id":1,"error":{"code":9223372036854775808,"message":"m"}})",
         "invalid args `error` for command `agent_respond`: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"id":1,"error":{"code":1}})", "invalid args `error` for command `agent_respond`: missing field `message`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto read = read_agent_respond_args(nlohmann::json::parse(c.args));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.text);
    }
    auto read = read_agent_respond_args(nlohmann::json::parse(R"({"id":7,"result":null,"error":{"code":-1,"message":"m","data":[1]}})"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->id, 7u);
    // A null result reads as no result, and the error's extra data member is dropped without
    // complaint.
    EXPECT_FALSE(read->result);
    EXPECT_EQ(read->error, (RpcError{-1, "m"}));
}

using HandOff = AgentWindowFixture;

TEST_F(HandOff, ConnectionsShareOneRequestCounterStartingAtZero) {
    auto page = listen("main");
    RawClient first(socket_of("main"));
    RawClient second(socket_of("main"));
    first.write(kInfo);
    // The second request waits until the first has reached the page; otherwise either could take
    // id 0.
    ASSERT_TRUE(eventually([&] { return page->messages().size() == 1; }));
    second.write(kCall);
    ASSERT_TRUE(eventually([&] { return page->messages().size() == 2; }));
    EXPECT_EQ(page->messages()[0], R"({"method":"info","id":0})");
    EXPECT_EQ(page->messages()[1], R"({"method":"call","id":1,"name":"timeline_update","args":{"time":1}})");
    // Answers in the other order reach the connection whose request they name.
    page->respond({{"id", 1}, {"result", {{"summary", "done"}}}});
    // The result needn't be an object; a plain string is passed on as it is.
    page->respond({{"id", 0}, {"result", "not an object"}});
    EXPECT_EQ(second.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{"summary":"done"}})" "\n");
    EXPECT_EQ(first.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"not an object"})" "\n");
}

TEST_F(HandOff, TheReplyIsTheErrorWhenGivenElseTheResultOrNull) {
    auto page = listen("main");
    struct Case {
        nlohmann::json answer;
        const char* reply;
    } cases[] = {
        {{{"result", 1}, {"error", {{"code", -32602}, {"message", "bad input"}, {"data", 5}}}},
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"bad input"}})" "\n"},
        {nlohmann::json::object(), R"({"jsonrpc":"2.0","id":1,"result":null})" "\n"},
        {{{"result", nullptr}}, R"({"jsonrpc":"2.0","id":1,"result":null})" "\n"},
        {{{"result", {{"summary", "s"}}}, {"error", nullptr}}, R"({"jsonrpc":"2.0","id":1,"result":{"summary":"s"}})" "\n"},
    };
    RawClient client(socket_of("main"));
    // Runs in step with the server's counter. As it starts at 0 and each case sends one request,
    // id + 1 is also the number of messages the page should have by then.
    std::uint64_t id = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.answer.dump());
        client.write(kCall);
        ASSERT_TRUE(eventually([&] { return page->messages().size() == id + 1; }));
        // The answer takes the current id, and the increment prepares for the next case.
        c.answer["id"] = id++;
        page->respond(c.answer);
        EXPECT_EQ(client.read_line(), c.reply);
    }
}

TEST_F(HandOff, InfoCarriesTheHostsIdAndFocusOverThePagesOwn) {
    auto page = listen("main");
    page->answer_with([](const nlohmann::json& message) -> std::optional<nlohmann::json> {
        // The page claims an id and a focus of its own. The reply must replace both and add
        // lastFocusedAt, while source and apiVersion pass through.
        return nlohmann::json{{"id", message["id"]},
                              {"result", {{"apiVersion", 2}, {"id", "page"}, {"focused", "yes"}, {"source", "a.wpilog"}}}};
    });
    const std::string id = agent_window(m_windows, "main")->id;
    set_agent_window_focus_at(m_windows, "main", true, std::chrono::system_clock::time_point(std::chrono::milliseconds(1234)));
    RawClient client(socket_of("main"));
    client.write(kInfo);
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":1,"result":{"apiVersion":2,"focused":true,"id":")" + id +
                                      R"(","lastFocusedAt":1234,"source":"a.wpilog"}})" "\n");
}

TEST_F(HandOff, AReloadFailsWaitingRequestsAndKeepsTheConnectionAndCount) {
    auto old_page = listen("main");
    const fs::path path = socket_of("main");
    RawClient client(path);
    client.write(kCall);
    // The request has to be waiting at the page before the reload, or there would be nothing for
    // the reload to fail.
    ASSERT_TRUE(eventually([&] { return old_page->messages().size() == 1; }));

    // Listening again under the same label acts as the reload: the new page takes over and the
    // waiting request fails at once.
    auto new_page = listen("main");
    EXPECT_EQ(client.read_line(),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The window reloaded before the command finished"}})" "\n");
    // The path is unchanged, so clients needn't search for the window again.
    EXPECT_EQ(socket_of("main"), path);

    // The old page's late answer changes nothing; the next request goes to the new page with id 1.
    old_page->respond({{"id", 0}, {"result", "late"}});
    client.write(kInfo);
    ASSERT_TRUE(eventually([&] { return new_page->messages().size() == 1; }));
    EXPECT_EQ(new_page->messages()[0], R"({"method":"info","id":1})");
    new_page->respond({{"id", 1}, {"result", 5}});
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":1,"result":5})" "\n");
    // The old page still has just its first message, so nothing was sent to it after the reload.
    EXPECT_EQ(old_page->messages().size(), 1u);
}

TEST_F(HandOff, AnswersOnlyCompleteRequestsOfTheCallingWindow) {
    auto page = listen("main");
    listen("window-2");
    RawClient client(socket_of("main"));
    client.write(kCall);
    ASSERT_TRUE(eventually([&] { return page->messages().size() == 1; }));
    // Another window's answer with the same id, and one from a window that never listened.
    post_and_wait([&] {
        // Id 0 is the one waiting in main, so only the window's label keeps this answer from being
        // accepted.
        agent_respond(m_windows, "window-2", {0, nlohmann::json("wrong window"), std::nullopt});
        agent_respond(m_windows, "window-9", {0, nlohmann::json("no window"), std::nullopt});
    });
    // The silence shows that neither stray answer completed the request.
    EXPECT_EQ(client.read_line(200ms), "<timeout>");
    EXPECT_TRUE(agent_window(m_windows, "window-9")->id.size() == 8);
    // The first answer counts; a second one for the same id changes nothing.
    page->respond({{"id", 0}, {"result", "first"}});
    page->respond({{"id", 0}, {"result", "second"}});
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"first"})" "\n");
    client.write(kInfo);
    ASSERT_TRUE(eventually([&] { return page->messages().size() == 2; }));
    page->respond({{"id", 1}, {"result", "third"}});
    // If the repeated answer had been queued for the connection, it would appear here in place of
    // the third.
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":1,"result":"third"})" "\n");
}

TEST_F(HandOff, AWindowWithoutAPageOrAFailingChannelAnswersAtOnce) {
    auto page = listen("main");
    auto window = agent_window(m_windows, "main");
    RawClient client(socket_of("main"));

    // The page still exists but its channel reports a failure, and that text becomes the error
    // message.
    page->fail_with("The page is gone");
    client.write(kInfo);
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The page is gone"}})" "\n");

    // Emptying the channel stands for a window with no page, which has a fixed message of its own.
    window->channel.with([](std::shared_ptr<PageChannel>& channel) { channel.reset(); });
    client.write(kCall);
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The window isn't ready"}})" "\n");

    // Both requests used up an id, and neither is left waiting.
    EXPECT_EQ(window->next_request_id.load(), 2u);
    EXPECT_TRUE(window->pending.with([](PendingRequests& pending) { return pending.empty(); }));
}

TEST_F(HandOff, ARequestLeftWaitingEndsCleanlyWhenTheRuntimeStops) {
    auto page = listen("main");
    RawClient client(socket_of("main"));
    client.write(kCall);
    ASSERT_TRUE(eventually([&] { return page->messages().size() == 1; }));
    auto window = agent_window(m_windows, "main");
    // A weak pointer watches the record without keeping it alive. The test's own strong one must
    // go too, or the record could never expire.
    std::weak_ptr<AgentWindow> watch = window;
    window.reset();
    remove_agent_window(m_windows, "main");
    // The waiting connection keeps the record alive until the runtime drops it.
    EXPECT_FALSE(watch.expired());
    // Removing the window doesn't answer the waiting request; the client goes on waiting.
    EXPECT_EQ(client.read_line(100ms), "<timeout>");
    // Ending the runtime drops the wait: the connection closes and nothing keeps the record alive.
    m_runtime.reset();
    EXPECT_TRUE(client.closed_without_reply());
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace ombrix::agent::window::testing
