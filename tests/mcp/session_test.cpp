/*
 * Drives the program's `mcp` mode from outside, over its standard input and output, and compares
 * the answers with expected JSON text. Tests whose whole input is known beforehand run the program
 * once and collect output, error text and exit code; the others talk to a live process, sending
 * lines and reading answers one at a time. Tool calls reach fake windows in a temporary folder,
 * which the process is given through OMBRIX_RUNTIME_DIR. A conversation starts a session before
 * its tool calls and ends with finish(), which yields the unread output, the error text and the
 * exit code.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "src/agent/api.hpp"
#include "src/app/version.hpp"
#include "tests/agent/support.hpp"
#include "tests/mcp/harness.hpp"

namespace ombrix::agent::mcp {
namespace {

using nlohmann::json;
using test::McpProcess;
using test::run_ombrix;

// Gives the text as a JSON string with its quotes, so callers paste it directly after a colon. It
// goes through the project's own writer because the result is compared character by character,
// escapes included.
std::string json_string(std::string_view text) {
    std::string out;
    ombrix::json::write_string(out, text);
    return out;
}

// The `result` object of an initialize answer as exact text. Member order counts, since the tests
// compare strings and not parsed values. The package version and the instructions come from the
// program's own functions, so a change to either needs no edit here.
std::string server_info(std::string_view version) {
    return R"({"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{"tools":{}},"serverInfo":{"name":"ombrix","version":")" + app::package_version_text() +
           R"("},"instructions":)" + json_string(agent_api().instructions) + "}";
}

// The id is written as a bare number and the version is pasted in unescaped. The closing line feed
// is part of the message: one line is one message.
std::string initialize(int id, std::string_view version) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
           R"(,"method":"initialize","params":{"protocolVersion":")" + std::string(version) +
           R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})" + "\n";
}

// `meta` is pasted in as raw JSON, not as a quoted string, so a test can leave a field out or give
// it the wrong type, such as a protocol version of 5.
std::string meta_request(int id, std::string_view method, std::string_view meta) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) +
           R"(","params":{"_meta":)" + std::string(meta) + "}}\n";
}

// Names the fields in a fixed order, version before capabilities. When just one of them is at
// fault, the message ends with that name alone, as the requests with ids 3 and 4 below show.
constexpr std::string_view kBothMissing =
    "request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, "
    "io.modelcontextprotocol/clientCapabilities";
// JSON text, pasted unchanged both into the error for an unsupported version and into the
// discovery answer. A change to the supported versions has to be made here too, in the same order.
constexpr std::string_view kVersions = R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])";

TEST(McpSession, InitializeAnswersTheServerInformationAtTheNegotiatedVersion) {
    // The three older versions asked for here are echoed. 2026-07-28 is in kVersions, yet
    // initialize answers it with 2025-11-25, exactly as it answers the unknown 2099-01-01 and the
    // malformed 1.0: a request for another version is met with a counter-offer, not an error.
    struct Case {
        std::string requested, answered;
    } cases[] = {{"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"},
                 {"2026-07-28", "2025-11-25"}, {"2099-01-01", "2025-11-25"}, {"1.0", "2025-11-25"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        auto run = run_ombrix({"mcp"}, {}, initialize(7, c.requested));
        EXPECT_EQ(run.out, R"({"jsonrpc":"2.0","id":7,"result":)" + server_info(c.answered) + "}\n");
        EXPECT_EQ(run.err, "");
        // The input ends right after initialize. With a session started that is a normal end and
        // gives 0; without one the exit code is 1.
        EXPECT_EQ(run.code, 0);
    }
}

TEST(McpSession, BeforeASessionAnswersPingDiscoveryAndMetadataErrorsAndKeepsWaiting) {
    // One process serves the whole test, so the order of the steps matters: each request before
    // the initialize with id 8 must leave the server still waiting for a session.
    McpProcess server;
    // A byte-order mark, a carriage return and empty lines around the first message.
    server.send("\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n\n\r\n");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
    // A notification gets no answer: the next line answers the next request.
    server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n");
    // Carries no _meta at all, so both fields are reported. The id is a string and has to come
    // back as the string "a", not as a number.
    server.send(R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})" "\n");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":"a","error":{"code":-32602,"message":")" +
                                 std::string(kBothMissing) + "\"}}");
    server.send(meta_request(3, "tools/list", R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28"})"));
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"request _meta is missing )"
                             R"(or has malformed required fields: io.modelcontextprotocol/clientCapabilities"}})");
    // The version is present but is a number, which counts as malformed. The empty capabilities
    // object is accepted, so the version alone is named.
    server.send(meta_request(4, "tools/list",
                             R"({"io.modelcontextprotocol/protocolVersion":5,"io.modelcontextprotocol/clientCapabilities":{}})"));
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"request _meta is missing )"
                             R"(or has malformed required fields: io.modelcontextprotocol/protocolVersion"}})");
    // Both fields are well formed here and just the version is unknown, which gives a different
    // error code, with the requested version and the supported list as data.
    server.send(meta_request(5, "tools/list",
                             R"({"io.modelcontextprotocol/protocolVersion":"2024-01-01","io.modelcontextprotocol/clientCapabilities":{}})"));
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":5,"error":{"code":-32022,"message":"Unsupported protocol version",)"
                             R"("data":{"requested":"2024-01-01","supported":)" + std::string(kVersions) + "}}}");
    // Discovery is answered at an older version as well, and lists the same versions as the error
    // above.
    server.send(meta_request(6, "server/discover",
                             R"({"io.modelcontextprotocol/protocolVersion":"2025-06-18","io.modelcontextprotocol/clientCapabilities":{}})"));
    EXPECT_EQ(server.line(),
              R"({"jsonrpc":"2.0","id":6,"result":{"resultType":"complete","supportedVersions":)" + std::string(kVersions) +
                  R"(,"capabilities":{"tools":{}},"instructions":)" + json_string(agent_api().instructions) +
                  R"(,"ttlMs":0,"cacheScope":"private","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"ombrix",)"
                  R"("version":")" + app::package_version_text() + "\"}}}}");
    // Discovery started no session: initialize is still answered.
    server.send(initialize(8, "2025-06-18"));
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":8,"result":)" + server_info("2025-06-18") + "}");
    // In the session: refused and unknown methods, ping at an older version.
    server.send(R"({"jsonrpc":"2.0","id":9,"method":"prompts/list"})" "\n"
                R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})" "\n"
                R"({"jsonrpc":"2.0","id":11,"method":"foo/bar"})" "\n"
                R"({"jsonrpc":"2.0","id":12,"method":"ping"})" "\n");
    // The four requests went out in one write, and these answers are expected in the order sent.
    // The error message for a refused or unknown method is simply the method's name.
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"prompts/list"}})");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"resources/list"}})");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"foo/bar"}})");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":12,"result":{}})");
    auto end = server.finish();
    // Nothing may be left unread: an answer to the earlier notification, or a second answer to a
    // request, would show up by now.
    EXPECT_EQ(end.rest_of_output, "");
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.code, 0);
}

// Here no initialize is sent: the _meta fields of an ordinary request open the session, and that
// same request is then answered. This is also the way in to 2026-07-28, which initialize does not
// agree to.
TEST(McpSession, ARequestCarryingASupportedVersionStartsTheSessionAndIsAnswered) {
    McpProcess server;
    server.send(meta_request(1, "tools/list",
                             R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})"));
    auto answer = server.line();
    // Stops the test if no line came, because the next statement dereferences the answer.
    ASSERT_TRUE(answer);
    auto parsed = json::parse(*answer);
    EXPECT_EQ(parsed["id"], 1);
    // Comparing the count is enough here; the content of the list is checked against the command
    // descriptions in the tool tests.
    EXPECT_EQ(parsed["result"]["tools"].size(), agent_api().commands.size());
    // At the newest version ping is no longer offered.
    server.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"ping"}})");
    auto end = server.finish();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.code, 0);
}

// Without a session the exit code is 1 even when requests were answered: a lone ping still gets
// its result on standard output before the closed connection is reported on standard error.
TEST(McpSession, EndsWithAnErrorWhenNoSessionComesAbout) {
    struct Case {
        const char* what;
        // In the last case `err` repeats the message with its keys sorted: the input has jsonrpc
        // before id, the report has id before jsonrpc. The text is therefore written anew and not
        // copied from the input.
        std::string input, out, err;
    } cases[] = {
        {"input closed at once", "", "", "connection closed: initialize request\n"},
        {"only a ping", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n",
         "connection closed: initialize request\n"},
        {"a last line without a line feed is still read", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}",
         "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", "connection closed: initialize request\n"},
        {"a response first", "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n", "",
         "expect initialized request, but received: {\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto run = run_ombrix({"mcp"}, {}, c.input);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(run.code, 1);
    }
}

// Standard input may be a file and standard output may be unusable; both run through a shell.
TEST(McpSession, ReadsAFileAsInputAndReportsAnAnswerThatCannotBeWritten) {
    test::TempFolder temp;
    const std::string input = temp.path() + "/input";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file before the shell opens it.
    std::ofstream(input) << initialize(1, "2025-03-26") << R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";

    process::Command command;
    command.program = "/bin/sh";
    // After `sh -c`, the argument following the script becomes $0 and the next one $1, so both
    // paths reach the script as quoted values and need no escaping. `exec` replaces the shell,
    // which makes the collected exit status the program's own.
    command.args = {"-c", "exec \"$0\" mcp < \"$1\"", OMBRIX_BINARY, input};
    auto from_file = process::run_collect(command, std::chrono::seconds(20));
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->out, R"({"jsonrpc":"2.0","id":1,"result":)" + server_info("2025-03-26") + "}\n" +
                                  R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n");
    EXPECT_EQ(from_file->err, "");
    EXPECT_EQ(from_file->status.code, 0);

    // `>&-` starts the program with standard output closed. Its first write, the initialize
    // answer, fails with EBADF, which is error 9, and the run ends with 1 although the input was
    // good.
    command.args = {"-c", "exec \"$0\" mcp < \"$1\" >&-", OMBRIX_BINARY, input};
    auto closed = process::run_collect(command, std::chrono::seconds(20));
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->err, "Send message error Bad file descriptor (os error 9), when sending initialize response\n");
    EXPECT_EQ(closed->status.code, 1);
}

}  // namespace
}  // namespace ombrix::agent::mcp

namespace ombrix::agent::mcp {
namespace {

TEST(McpSession, ACancelledToolCallGetsNoAnswerAndTheSessionGoesOn) {
    // Declaration order matters: locals are destroyed in reverse, so the server goes first, then
    // the fake window, and the folder they both use last.
    test::TempFolder folder;
    test::FakeWindow slow(folder.path(), "0000000c", [](const json& request) -> std::optional<std::string> {
        // The info request is answered at once, so the delay of 1500 ms falls on the tool call
        // alone and leaves time for the cancellation to arrive.
        if (request["method"] == "info") return test::FakeWindow::result_line({{"id", "0000000c"}, {"apiVersion", 2}, {"focused", true}});
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return test::FakeWindow::result_line({{"summary", "late"}});
    });
    McpProcess server({{"OMBRIX_RUNTIME_DIR", folder.path()}});
    server.send(initialize(1, "2025-06-18"));
    ASSERT_TRUE(server.line());
    // Call, cancellation and ping go out in one write. The ping must be answered while the call is
    // still waiting on the window, so its answer is the first line.
    server.send(R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"dashboard_list","arguments":{"window":"0000000c"}}})" "\n"
                R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"no longer needed"}})" "\n"
                R"({"jsonrpc":"2.0","id":6,"method":"ping"})" "\n");
    EXPECT_EQ(server.line(), R"({"jsonrpc":"2.0","id":6,"result":{}})");
    // Waits 3000 ms, twice the window's delay of 1500 ms, so that a late answer to call 5 would be
    // seen here.
    EXPECT_EQ(server.line(std::chrono::milliseconds(3000)), std::nullopt);
    // A call that is not cancelled is answered.
    server.send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"dashboard_list","arguments":{"window":"0000000c"}}})" "\n");
    EXPECT_EQ(server.line(),
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"late","type":"text"}],"isError":false}})");
    auto end = server.finish();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.code, 0);
}

// Two calls in flight on two windows; cancelling one by its string id closes that call's connection
// to its window at once, and the other call is still answered.
TEST(McpSession, CancellingOneOfTwoCallsInFlightByAStringIdClosesOnlyItsConnection) {
    test::TempFolder folder;
    // Set in window a's handler and read both in window b's handler and in the test body, hence
    // atomic. It is declared before the windows because their handlers hold a reference to it.
    std::atomic<bool> closed_early{false};
    auto info = [](const char* id) { return test::FakeWindow::result_line({{"id", id}, {"apiVersion", 2}, {"focused", false}}); };
    // Window a holds its call until the server closes the connection (at most 10 s).
    test::FakeWindow a(folder.path(), "0000000a", [&](const json& request, int connection) -> std::optional<std::string> {
        if (request["method"] == "info") return info("0000000a");
        // A closed connection also makes the descriptor readable. poll returning 1 says that
        // something happened, and a read of 0 bytes tells the end of the stream from arriving
        // data, so a timeout or a stray byte leaves the flag unset.
        pollfd hangup{connection, POLLIN, 0};
        char byte;
        if (::poll(&hangup, 1, 10000) == 1 && ::read(connection, &byte, 1) == 0) closed_early = true;
        return std::nullopt;
    });
    // Window b answers its call only once window a has seen its connection closed, so both calls
    // are in flight when the cancellation arrives.
    test::FakeWindow b(folder.path(), "0000000b", [&](const json& request) -> std::optional<std::string> {
        if (request["method"] == "info") return info("0000000b");
        // At most 1000 steps of 10 ms, about 10 s. If the connection is never closed, b answers
        // anyway and the check of closed_early fails, so the test does not hang.
        for (int i = 0; i < 1000 && !closed_early; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return test::FakeWindow::result_line({{"summary", "b answered"}});
    });
    McpProcess server({{"OMBRIX_RUNTIME_DIR", folder.path()}});
    server.send(initialize(1, "2025-06-18"));
    ASSERT_TRUE(server.line());
    server.send(R"({"jsonrpc":"2.0","id":"first","method":"tools/call","params":{"name":"dashboard_list","arguments":{"window":"0000000a"}}})" "\n"
                R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"dashboard_list","arguments":{"window":"0000000b"}}})" "\n");
    // Waits until both windows have recorded their call. A cancellation sent earlier could
    // overtake a call that has not reached its window, and nothing would then be in flight.
    for (int i = 0; i < 1000 && (a.calls().empty() || b.calls().empty()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(a.calls().size(), 1u);
    ASSERT_EQ(b.calls().size(), 1u);
    server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"first"}})" "\n");
    // The answer to id 2 must be the next line, so the cancelled call has produced neither a
    // result nor an error before it.
    EXPECT_EQ(server.line(),
              R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"b answered","type":"text"}],"isError":false}})");
    EXPECT_TRUE(closed_early);
    // Nothing is ever answered for the cancelled call.
    EXPECT_EQ(server.line(std::chrono::milliseconds(500)), std::nullopt);
    auto end = server.finish();
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace ombrix::agent::mcp

namespace ombrix::agent::mcp {
namespace {

// Each call runs in a task of its own; many of them finishing at once must each be answered once.
TEST(McpSession, AnswersEveryOneOfManyToolCallsOnce) {
    test::TempFolder folder;
    std::string input = initialize(0, "2025-06-18");
    constexpr int kCalls = 300;
    for (int id = 1; id <= kCalls; ++id) {
        // Odd ids name an unknown tool and even ids list the windows, 150 of each, so protocol
        // errors and tool results finish side by side. Both kinds of answer carry the id of their
        // request.
        input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" +
                 (id % 2 ? "no_such_tool" : "window_list") + "\"}}\n";
    }
    McpProcess server({{"OMBRIX_RUNTIME_DIR", folder.path()}});
    server.send(input);
    // This line answers initialize, id 0, and is dropped so that the loop reads tool answers.
    ASSERT_TRUE(server.line());
    // Answers may come in any order, so just the ids are collected. Reading 300 lines and finding
    // 300 different ids shows that none was answered twice, since a repeat would leave the set
    // smaller.
    std::set<int> answered;
    for (int i = 0; i < kCalls; ++i) {
        auto line = server.line();
        ASSERT_TRUE(line) << "after " << i << " answers";
        answered.insert(json::parse(*line)["id"].get<int>());
    }
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
    auto end = server.finish();
    // Rules out a further answer after the 300 that were read.
    EXPECT_EQ(end.rest_of_output, "");
    EXPECT_EQ(end.err, "");
    EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace ombrix::agent::mcp

namespace ombrix::agent::mcp {
namespace {

// Two calls that name no window wait on the default window's lock: the first keeps it while it waits
// for a desktop program that cannot open (no display here), the second is queued behind it. The end
// of the input must still end the server.
TEST(McpSession, EndsAtTheEndOfInputWithCallsQueuedOnTheDefaultWindowLock) {
    // The folder stays empty, so there is no open window that could answer a call without a window
    // argument.
    test::TempFolder folder;
    McpProcess server({{"OMBRIX_RUNTIME_DIR", folder.path()}, {"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", ""}});
    server.send(initialize(1, "2025-06-18"));
    ASSERT_TRUE(server.line());
    for (int id : {2, 3, 4})
        server.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                    R"(,"method":"tools/call","params":{"name":"dashboard_list","arguments":{}}})" "\n");
    // Both are running: the desktop launch was tried and nobody answered yet.
    EXPECT_EQ(server.line(std::chrono::milliseconds(1000)), std::nullopt);
    auto start = std::chrono::steady_clock::now();
    auto end = server.finish();
    // What the calls answer is left open; the exit code and the time taken are what count.
    EXPECT_EQ(end.code, 0) << "the server did not end within 20 s of the end of its input";
    // A tighter limit than the 20 s named above: the server must not sit out a long wait for the
    // desktop program once its input has ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace ombrix::agent::mcp
