// The connection protocol on a real socket: reply bytes compared with what clients rely on.

#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace ombrix::agent::window::testing {
namespace {

// Pins the server's replies byte for byte, from the raw line a client writes to the line it reads
// back. Each test gets a window whose page answers info and gives every call the same result, so
// differences in the replies come from the request line. The helpers build the expected text by
// hand instead of through a JSON library, which keeps member order and escaping under test.
class Connection : public AgentWindowFixture {
protected:
    void SetUp() override {
        m_page = listen("main");
        m_page->answer_with([](const nlohmann::json& message) -> std::optional<nlohmann::json> {
            if (message["method"] == "info") return info_page(message);
            return nlohmann::json{{"id", message["id"]}, {"result", {{"summary", "Moved the timeline"}}}};
        });
        // The window's id isn't fixed, so it is read from the record and built into the expected
        // info replies.
        m_id = agent_window(m_windows, "main")->id;
    }
    // The id is pasted in as JSON text, so a string id must bring its own quotes. Result members
    // are in alphabetical order, and focus is false and null because no test here sets it.
    std::string info_reply(std::string_view id) {
        return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
               R"(,"result":{"apiVersion":2,"dashboard":null,"focused":false,"id":")" + m_id +
               R"(","lastFocusedAt":null,"source":null}})" + "\n";
    }
    // The message is pasted in unescaped, so a caller whose message holds quotes has to pass them
    // already escaped.
    static std::string error_reply(std::string_view id, int code, std::string_view message) {
        return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"error":{"code":)" +
               std::to_string(code) + R"(,"message":")" + std::string(message) + "\"}}\n";
    }

    std::shared_ptr<FakePage> m_page;
    std::string m_id;
};

TEST_F(Connection, AnswersEachLineWithTheExactReplyBytes) {
    // The request object is itself one level, so 126 arrays in the id make 127 levels, which is
    // accepted, and 127 make 128, which is refused.
    const std::string levels_127 = std::string(126, '[') + std::string(126, ']');
    const std::string levels_128 = std::string(127, '[') + std::string(127, ']');
    // Ends at the bracket that goes too deep, so its length is the reported column: 22 characters
    // before the id plus 127 brackets give 149.
    const std::string prefix_128 = R"({"jsonrpc":"2.0","id":)" + std::string(127, '[');
    // A line that can't be read as a request gets code -32700 and a null id, even when its id came
    // before the fault, as with the duplicate method. Once it is read, errors carry its id.
    // Columns count from 1 up to the fault: the closing quote of the second "method" is character
    // 48.
    struct Case {
        std::string name;
        std::string request;
        std::string reply;
    } cases[] = {
        {"empty line", "\n", error_reply("null", -32700, "EOF while parsing a value at line 1 column 0")},
        {"blank line", "  \n", error_reply("null", -32700, "EOF while parsing a value at line 1 column 2")},
        {"info", R"({"jsonrpc":"2.0","id":1,"method":"info","params":null})" "\n", info_reply("1")},
        {"info with CRLF", R"({"jsonrpc":"2.0","id":1,"method":"info"})" "\r\n", info_reply("1")},
        {"a syntax fault inside params", R"({"jsonrpc":"2.0","id":1,"method":"info","params":[1,}]})" "\n",
         error_reply("null", -32700, "expected value at line 1 column 53")},
        {"jsonrpc 1.0, a string id and params of any shape", R"({"jsonrpc":"1.0","id":"x","method":"info","params":[{"name":1}]})" "\n",
         info_reply("\"x\"")},
        {"object id comes back in key order", R"({"jsonrpc":"2.0","id":{"b":1,"a":2,"b":3},"method":"info"})" "\n",
         info_reply(R"({"a":2,"b":3})")},
        {"array form", R"(["2.0",5,"info"])" "\n", info_reply("5")},
        {"missing id", R"({"jsonrpc":"2.0","method":"info"})" "\n",
         error_reply("null", -32700, "missing field `id` at line 1 column 33")},
        {"duplicate method", R"({"jsonrpc":"2.0","id":1,"method":"info","method":"info"})" "\n",
         error_reply("null", -32700, "duplicate field `method` at line 1 column 48")},
        {"numeric jsonrpc", R"({"jsonrpc":2,"id":1,"method":"info"})" "\n",
         error_reply("null", -32700, "invalid type: integer `2`, expected a string at line 1 column 12")},
        {"trailing characters", R"({"jsonrpc":"2.0","id":1,"method":"info"} x)" "\n",
         error_reply("null", -32700, "trailing characters at line 1 column 42")},
        {"method Info", R"({"jsonrpc":"2.0","id":2,"method":"Info"})" "\n", error_reply("2", -32601, "Unknown method Info")},
        {"method CALL", R"({"jsonrpc":"2.0","id":2,"method":"CALL"})" "\n", error_reply("2", -32601, "Unknown method CALL")},
        {"call window_list", R"({"jsonrpc":"2.0","id":3,"method":"call","params":{"name":"window_list","args":{}}})" "\n",
         error_reply("3", -32601, "There's no window_list command")},
        {"call unknown command", R"({"jsonrpc":"2.0","id":3,"method":"call","params":{"name":"fly","args":{}}})" "\n",
         error_reply("3", -32601, "There's no fly command")},
        {"call without params", R"({"jsonrpc":"2.0","id":4,"method":"call"})" "\n",
         error_reply("4", -32602, "invalid type: null, expected struct CallParams")},
        {"call without args", R"({"jsonrpc":"2.0","id":4,"method":"call","params":{"name":"timeline_update"}})" "\n",
         error_reply("4", -32602, "missing field `args`")},
        {"call params array too short", R"({"jsonrpc":"2.0","id":4,"method":"call","params":["timeline_update"]})" "\n",
         error_reply("4", -32602, "invalid length 1, expected struct CallParams with 2 elements")},
        {"call", R"({"jsonrpc":"2.0","id":6,"method":"call","params":{"name":"timeline_update","args":{"time":12.5}}})" "\n",
         R"({"jsonrpc":"2.0","id":6,"result":{"summary":"Moved the timeline"}})" "\n"},
        {"call with args null", R"({"jsonrpc":"2.0","id":6,"method":"call","params":["timeline_update",null]})" "\n",
         R"({"jsonrpc":"2.0","id":6,"result":{"summary":"Moved the timeline"}})" "\n"},
        {"127 levels", R"({"jsonrpc":"2.0","id":)" + levels_127 + R"(,"method":"nope"})" "\n",
         error_reply(levels_127, -32601, "Unknown method nope")},
        {"128 levels", R"({"jsonrpc":"2.0","id":)" + levels_128 + R"(,"method":"nope"})" "\n",
         error_reply("null", -32700, "recursion limit exceeded at line 1 column " + std::to_string(prefix_128.size()))},
    };
    // All cases share one connection, so each also shows that the fault before it left the
    // connection usable.
    RawClient client(socket_of("main"));
    ASSERT_EQ(client.connect_error(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        client.write(c.request);
        // Reading each reply before the next write keeps replies matched to their cases.
        EXPECT_EQ(client.read_line(), c.reply);
    }
}

TEST_F(Connection, SplitsLinesWhereverTheClientsWritesEnd) {
    RawClient client(socket_of("main"));
    const std::string info = R"({"jsonrpc":"2.0","id":1,"method":"info"})";
    const std::string call = R"({"jsonrpc":"2.0","id":2,"method":"Info"})";
    // Two requests in one write: the replies come in order.
    client.write(info + "\n" + call + "\n");
    EXPECT_EQ(client.read_line(), info_reply("1"));
    EXPECT_EQ(client.read_line(), error_reply("2", -32601, "Unknown method Info"));
    // One request over three writes.
    client.write(info.substr(0, 5));
    // The pause gives the server time to read the fragment by itself; without it the writes could
    // arrive joined.
    std::this_thread::sleep_for(20ms);
    // The request has 40 bytes, so with the final line feed the three writes carry 5, 10 and 26.
    client.write(info.substr(5, 10));
    std::this_thread::sleep_for(20ms);
    client.write(info.substr(15) + "\n");
    EXPECT_EQ(client.read_line(), info_reply("1"));
    // A line far longer than the server's read buffer.
    const std::string long_id = "\"" + std::string(100000, 'x') + "\"";
    client.write(R"({"jsonrpc":"2.0","id":)" + long_id + R"(,"method":"info"})" "\n");
    // The id is echoed, so the reply is also over 100,000 bytes and has to be written out whole.
    EXPECT_EQ(client.read_line(), info_reply(long_id));
    // A last line without a line feed, then the end of the client's writing: answered, then closed.
    client.write(info);
    // Only the writing side closes, so the client can still read the reply to its unfinished last
    // line.
    client.shutdown_write();
    EXPECT_EQ(client.read_line(), info_reply("1"));
    EXPECT_TRUE(client.closed_without_reply());
}

TEST_F(Connection, AMultiLineRequestIsAnsweredLineByLine) {
    RawClient client(socket_of("main"));
    // Each line is parsed by itself: first a lone brace, then a string where a request should be.
    // That string is 9 characters with its quotes, hence column 9.
    client.write("{\n\"jsonrpc\":\"2.0\"}\n");
    EXPECT_EQ(client.read_line(), error_reply("null", -32700, "EOF while parsing an object at line 1 column 1"));
    EXPECT_EQ(client.read_line(),
              error_reply("null", -32700, "invalid type: string \\\"jsonrpc\\\", expected struct Request at line 1 column 9"));
}

TEST_F(Connection, ALineThatIsNotUtf8EndsTheConnectionAfterEarlierReplies) {
    RawClient client(socket_of("main"));
    // The byte 0xff can't occur in UTF-8. Unlike a syntax fault, it gets no error reply, but the
    // valid line sent in the same write is still answered.
    client.write(R"({"jsonrpc":"2.0","id":1,"method":"Info"})" "\n" R"({"jsonrpc":"2.0","id":")" "\xff" R"(","method":"info"})" "\n");
    EXPECT_EQ(client.read_line(), error_reply("1", -32601, "Unknown method Info"));
    EXPECT_TRUE(client.closed_without_reply());
}

TEST_F(Connection, TextIsWrittenRawExceptQuotesBackslashesAndControls) {
    RawClient client(socket_of("main"));
    client.write("{\"jsonrpc\":\"2.0\",\"id\":\"\xc3\xa9\\\"\\\\\\n\\u0001\\u00e9/\",\"method\":\"x\"}\n");
    EXPECT_EQ(client.read_line(),
              error_reply("\"\xc3\xa9\\\"\\\\\\n\\u0001\xc3\xa9/\"", -32601, "Unknown method x"));
}

}  // namespace
}  // namespace ombrix::agent::window::testing
