// The agent commands through the command dispatcher: a page's channel as the framework carries it,
// a real socket server on the runtime, and a raw client on the window's socket.

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/agent/window/framework_channel.hpp"
#include "src/app/commands.hpp"
#include "tests/agent_window/support.hpp"
#include "tests/support/framework_fakes.hpp"

namespace ombrix::app {
namespace {

using agent::window::AgentWindows;
using agent::window::testing::eventually;
using agent::window::testing::RawClient;
using agent::window::testing::RuntimeFolder;
using framework::Answer;
using framework::Payload;
using framework::testing::FakeChannels;
using framework::testing::FakeWindow;
using nlohmann::json;

// Every request constant ends in a newline, as do the answers read back, so one message is one
// line on the socket.
constexpr std::string_view kInfo = R"({"jsonrpc":"2.0","id":1,"method":"info"})" "\n";
// The page must receive the members method, id, name and args in this order, not sorted by name.
constexpr std::string_view kCall =
    R"({"jsonrpc":"2.0","id":2,"method":"call","params":{"name":"timeline_update","args":{"paused":true,"time":1}}})"
    "\n";
// The id 2 is the one in kCall, so this text can only match the failure of a kCall request, not of
// kInfo.
constexpr std::string_view kReloaded =
    R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"The window reloaded before the command finished"}})"
    "\n";

// Runs the real dispatcher, window records and socket server, with only the window and the page's
// channels faked. The fixture's teardown order matters because the server works on the runtime's
// threads while the test body runs on this one.
class AgentCommands : public ::testing::Test {
protected:
    AgentCommands() {
        // Registered before the runtime exists, so the queue is already in place when the first
        // worker starts.
        set_main_thread(&m_main);
        m_runtime.emplace(runtime::Runtime::Options{.workers = 2});
        m_runtime->start();
        m_states.manage<AgentWindows>();
        // This pointer leads into the runtime, so it is good only until the destructor resets
        // m_runtime.
        m_services.io = &m_runtime->io();
    }
    ~AgentCommands() override {
        // The windows go while the runtime is still alive. Left to member destruction, the records
        // in m_states would outlast the runtime that is reset on the next line.
        agent::window::remove_all_agent_windows(windows());
        m_runtime.reset();
        m_main.stop();
        // The registered pointer refers to a member of this fixture, so it is cleared before that
        // member is destroyed and cannot dangle into the next test.
        set_main_thread(nullptr);
    }

    AgentWindows& windows() { return **m_states.get<AgentWindows>("windows", "test"); }

    // Returns nothing when the dispatcher does not take the name, and otherwise blocks until the
    // answer arrives. Each call has a new FakeWindow labelled "main" but shares m_channels, so the
    // page's messages add up over a whole test.
    std::optional<Answer> call(std::string name, Payload payload, const framework::StateRegistry* states = nullptr) {
        auto test_call = framework::testing::make_test_call({std::move(name), std::move(payload), {},
                                                             std::make_shared<FakeWindow>("main"), m_channels, nullptr,
                                                             states ? states : &m_states});
        // Only the call is moved away; test_call.answer stays behind to be waited on.
        if (!command_dispatcher(std::move(test_call.call), m_services)) return std::nullopt;
        return test_call.answer->wait();
    }

    // Folds kind and value into one string, so a single comparison checks both: a null answer
    // reads "json null". An error's text is dumped as JSON and so appears in quotes, which
    // expected values must allow for.
    static std::string describe(const std::optional<Answer>& answer) {
        if (!answer) return "(not taken)";
        if (answer->kind == Answer::Kind::Raw) return "(raw)";
        return (answer->kind == Answer::Kind::Error ? "error " : "json ") + answer->value.dump();
    }

    // The messages the page received on its channels, in order, each as "<channel id> <JSON text>".
    std::vector<std::string> page_messages() const {
        std::vector<std::string> texts;
        for (const auto& [id, message] : m_channels->messages()) {
            // Only raw text can show the order of members, since a json value sorts its keys. A
            // message of another kind becomes a text that matches no expectation.
            auto* raw = std::get_if<framework::RawJson>(&message);
            texts.push_back(raw ? std::to_string(id) + " " + raw->text : "(not JSON text)");
        }
        return texts;
    }

    // Call this only after agent_listen has succeeded: the record it looks up is dereferenced
    // without a check.
    std::string window_id() { return agent::window::agent_window(windows(), "main")->id; }
    std::filesystem::path socket_path() { return agent::window::agent_socket_path(m_folder.path(), window_id()); }

    // Declared first and therefore destroyed last, after the objects that may still use sockets in
    // it.
    RuntimeFolder m_folder;
    runtime::QueueMainThread m_main;
    std::optional<runtime::Runtime> m_runtime;
    framework::StateRegistry m_states;
    CommandServices m_services;
    std::shared_ptr<FakeChannels> m_channels = std::make_shared<FakeChannels>();
};

TEST_F(AgentCommands, ListenServesTheWindowAndRespondAnswersItsClient) {
    EXPECT_EQ(describe(call("agent_listen", json{{"channel", "__CHANNEL__:7"}})), "json null");
    EXPECT_TRUE(std::filesystem::exists(socket_path()));

    RawClient client(socket_path());
    ASSERT_EQ(client.connect_error(), 0);
    client.write(kInfo);
    // The write returns before the request has crossed the server to the page, so the test polls
    // for the message.
    ASSERT_TRUE(eventually([&] { return page_messages().size() == 1; }));
    // The page sees the server's own numbering, which starts at 0, while the client sent id 1.
    // agent_respond must quote the page's number, and the client gets its own id back.
    EXPECT_EQ(page_messages()[0], R"(7 {"method":"info","id":0})");
    EXPECT_EQ(describe(call("agent_respond",
                            json{{"id", 0}, {"result", {{"apiVersion", 2}, {"dashboard", nullptr}, {"source", nullptr}}}})),
              "json null");
    // The page supplied only apiVersion, dashboard and source. The host added focused, id and
    // lastFocusedAt, and the merged object comes out sorted by name.
    EXPECT_EQ(client.read_line(), fmt::format(R"({{"jsonrpc":"2.0","id":1,"result":{{"apiVersion":2,"dashboard":null,)"
                                              R"("focused":false,"id":"{}","lastFocusedAt":null,"source":null}}}})"
                                              "\n",
                                              window_id()));

    // The call's members reach the page in their written order.
    client.write(kCall);
    ASSERT_TRUE(eventually([&] { return page_messages().size() == 2; }));
    // The params wrapper is gone: name and args stand beside the method and the page's id 1.
    EXPECT_EQ(page_messages()[1],
              R"(7 {"method":"call","id":1,"name":"timeline_update","args":{"paused":true,"time":1}})");
    // The page's code and message pass through unchanged; only the id is mapped, from 1 back to
    // the client's 2.
    EXPECT_EQ(describe(call("agent_respond", json{{"id", 1}, {"error", {{"code", -5}, {"message", "No timeline"}}}})),
              "json null");
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-5,"message":"No timeline"}})" "\n");
}

TEST_F(AgentCommands, ASecondListenFailsTheWaitingRequestAndTheNextOneReachesTheNewChannel) {
    ASSERT_EQ(describe(call("agent_listen", json{{"channel", "__CHANNEL__:1"}})), "json null");
    const auto path = socket_path();
    RawClient client(path);
    client.write(kCall);
    // The request must have reached channel 1 before the second listen, or it might go to the new
    // channel instead of failing.
    ASSERT_TRUE(eventually([&] { return page_messages().size() == 1; }));

    // The page reloads: it listens again with a new channel.
    EXPECT_EQ(describe(call("agent_listen", json{{"channel", "__CHANNEL__:2"}})), "json null");
    EXPECT_EQ(client.read_line(), kReloaded);
    // Listening again keeps the window's id, and with it the socket path, so connected clients
    // need not look for a new one.
    EXPECT_EQ(socket_path(), path);

    // The connection stays open; its next request goes to the new channel with the next id.
    client.write(kCall);
    ASSERT_TRUE(eventually([&] { return page_messages().size() == 2; }));
    // Numbering goes on from 0 to 1 instead of restarting with the channel, so a late answer to
    // the old page's request 0 cannot be taken for an answer to this one.
    EXPECT_EQ(page_messages()[1],
              R"(2 {"method":"call","id":1,"name":"timeline_update","args":{"paused":true,"time":1}})");
    // An answer to the dropped request changes nothing; the one to the new request is delivered.
    EXPECT_EQ(describe(call("agent_respond", json{{"id", 0}, {"result", {{"summary", "old"}}}})), "json null");
    EXPECT_EQ(describe(call("agent_respond", json{{"id", 1}, {"result", {{"summary", "Moved"}}}})), "json null");
    // "Moved" being the next line also shows that the stale "old" answer wrote nothing to the
    // client.
    EXPECT_EQ(client.read_line(), R"({"jsonrpc":"2.0","id":2,"result":{"summary":"Moved"}})" "\n");
}

TEST_F(AgentCommands, ARequestForAClosedPageFailsWithTheChannelsText) {
    ASSERT_EQ(describe(call("agent_listen", json{{"channel", "__CHANNEL__:1"}})), "json null");
    // The socket stays up after the page's channel closes, so the client can still connect and
    // learns of the closed page from the answer to its request.
    m_channels->close();
    RawClient client(socket_path());
    client.write(kCall);
    EXPECT_EQ(client.read_line(),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"The window's page is closed"}})" "\n");
}

TEST_F(AgentCommands, RefusesBadArgumentsBeforeTouchingTheWindows) {
    struct Case {
        const char* name;
        json payload;
        std::string error;
    };
    const Case cases[] = {
        {"agent_listen", json::object(),
         "invalid args `channel` for command `agent_listen`: command agent_listen missing required key channel"},
        {"agent_listen", json{{"channel", 5}},
         "invalid args `channel` for command `agent_listen`: invalid type: integer `5`, expected a channel"},
        {"agent_listen", json{{"channel", "__CHANNEL__:x"}},
         "invalid args `channel` for command `agent_listen`: invalid type: string \"__CHANNEL__:x\", expected a "
         "channel"},
        {"agent_respond", json{{"id", "0"}},
         "invalid args `id` for command `agent_respond`: invalid type: string \"0\", expected u64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        // The expected text goes through json's dump as well, so the quotes inside it are escaped
        // the same way on both sides.
        EXPECT_EQ(describe(call(c.name, c.payload)), "error " + json(c.error).dump());
    }
    // agent_listen made no record for the window, so no socket exists either.
    EXPECT_TRUE(std::filesystem::is_empty(m_folder.path()));

    framework::StateRegistry without;
    for (auto name : {"agent_listen", "agent_respond"}) {
        SCOPED_TRACE(name);
        // The payload carries both channel and id, so it suits either command and the missing
        // state is the only fault left to report.
        EXPECT_EQ(describe(call(name, json{{"channel", "__CHANNEL__:1"}, {"id", 0}}, &without)),
                  "error " + json(fmt::format("state `windows` of command `{}` is not managed by the application", name))
                                 .dump());
    }
}

}  // namespace
}  // namespace ombrix::app
