// The bridge client against fake windows in a private temporary folder, in this process.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/os_error.hpp"
#include "src/agent/bridge/bridge.hpp"
#include "src/agent/bridge/pipe_client.hpp"
#include "support.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::agent::bridge {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::FakeWindow;
using test::TempFolder;

// Runs one operation on a runtime of two worker threads and waits for its value.
template <class T>
T run(asio::awaitable<T> operation) {
    asio::io_context runtime;
    // Without the guard the workers could find nothing to do and leave run() before the operation
    // is spawned, and get() would then wait forever.
    auto work = asio::make_work_guard(runtime);
    std::vector<std::jthread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { runtime.run(); });
    // This thread only waits; the operation itself runs on the workers, so handlers of one test
    // can run on either of two threads.
    auto value = asio::co_spawn(runtime, std::move(operation), asio::use_future).get();
    work.reset();
    // Ends run() even if the operation left handlers pending. The workers are declared last and so
    // are joined first, before the guard and the runtime they use are destroyed.
    runtime.stop();
    return value;
}

// Settings that see only the windows of this folder. Launching fails by default, so a test that
// reaches it without meaning to gets an error text and starts no program.
BridgeSettings settings_for(const TempFolder& folder) {
    BridgeSettings settings;
    settings.folder = folder.path();
    settings.api_version = 2;
    settings.query_limit = std::chrono::milliseconds(500);
    settings.launch = [] { return fail("Couldn't open Divude: no launcher in this test"); };
    return settings;
}

TEST(EncodeRequest, InfoRequestIsExactly55Bytes) {
    // Null parameters are written out as null, not left out, and the 55 bytes include the closing
    // line feed: 54 for the object and one more.
    std::string line = encode_request("info", nullptr);
    EXPECT_EQ(line, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"info\",\"params\":null}\n");
    EXPECT_EQ(line.size(), 55u);
}

TEST(EncodeRequest, CallParamsAreSortedAndOnlyControlCharactersEscaped) {
    // The keys are given out of order on purpose of the check: "args" comes out before "name", and
    // "text", "time", "z" in that order. The line feed inside the text must be escaped, since a
    // raw one would end the request early, while é stays as its two UTF-8 bytes.
    json params{{"name", "timeline_update"}, {"args", {{"z", 1}, {"text", "a\nb\x01é"}, {"time", 12.5}}}};
    EXPECT_EQ(encode_request("call", params),
              "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"call\",\"params\":{\"args\":{\"text\":\"a\\nb\\u0001\xC3\xA9\","
              "\"time\":12.5,\"z\":1},\"name\":\"timeline_update\"}}\n");
}

TEST(DecodeResponse, ChoosesResultErrorOrTransportFailure) {
    // std::get throws when the line decodes to one of the other outcomes, so a wrong choice fails
    // the test here.
    auto result_of = [](std::string_view line) { return std::get<json>(decode_response(line)); };
    EXPECT_EQ(result_of(R"({"jsonrpc":"2.0","id":1,"result":{"summary":"s"}})"), json({{"summary", "s"}}));
    // Neither the protocol version nor the id is compared with what was sent, and a carriage
    // return before the line feed counts as white space.
    EXPECT_EQ(result_of(R"({"jsonrpc":"1.0","id":"x","result":[1]})" "\r\n"), json::array({1}));
    // With neither member present the answer is a null result, not a failure. An error of null
    // counts as absent in the same way.
    EXPECT_EQ(result_of(R"({"jsonrpc":"2.0","id":1})"), nullptr);
    EXPECT_EQ(result_of(R"({"jsonrpc":"2.0","id":1,"result":null,"error":null,"extra":{"a":[1]}})"), nullptr);

    // An error that is not null wins over a result in the same answer.
    auto error = std::get<RpcError>(decode_response(R"({"jsonrpc":"2.0","id":1,"result":5,"error":{"code":-32601,"message":"There's no x command"}})"));
    EXPECT_EQ(error.code, -32601);
    EXPECT_EQ(error.message, "There's no x command");

    // The text is a part to be found in the message, so some cases stop at "column " and leave the
    // number open. The boundaries are exact: 9223372036854775808 is one above the largest signed
    // 64-bit integer, the 127 arrays plus the outer object make 128 levels, and the lone lead byte
    // of the cut-off line stands at index 11.
    struct Case {
        std::string line;
        std::string text;
    } failures[] = {
        {R"({"jsonrpc":"2.0","result":1})", "missing field `id` at line 1 column "},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.0,"message":"m"}})", "invalid type: floating point `1.0`, expected i64"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":9223372036854775808,"message":"m"}})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"jsonrpc":"2.0","id":1,"result":1,"result":2})", "duplicate field `result` at line 1 column "},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"code":2,"message":"m"}})", "duplicate field `code` at line 1 column "},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + std::string(127, '[') + std::string(127, ']') + "}",
         "recursion limit exceeded at line 1 column "},
        {R"({"jsonrpc":"2.0","id":1,"error":{"message":"m"}})", "missing field `code`"},
        {R"(null)", "invalid type: null, expected struct Response"},
        {"\xff{}", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"{\"jsonrpc\":\xC3", "incomplete utf-8 byte sequence from index 11"},
        {"word", " at line 1 column "},
        {R"({"jsonrpc":"2.0","id":1} x)", "trailing characters at line 1 column "},
        {"  \n", "EOF while parsing a value at line 2 column 0"},
    };
    for (const auto& [line, text] : failures) {
        auto outcome = decode_response(line);
        auto* transport = std::get_if<TransportError>(&outcome);
        // Ends the test on any other outcome, because the pointer is read on the next line.
        ASSERT_NE(transport, nullptr) << line;
        EXPECT_NE(transport->text.find(text), std::string::npos) << line << " gave " << transport->text;
    }
}

TEST(SocketRequest, ReadsOneLineOfAnyLength) {
    TempFolder folder;
    // The line is well over 100000 bytes, and further bytes follow its line feed; they must
    // neither reach the result nor count as trailing characters.
    std::string big(100000, 'x');
    FakeWindow whole(folder.path(), "big", [&](const json&) -> std::optional<std::string> {
        return FakeWindow::result_line(big) + "{ignored";
    });
    EXPECT_EQ(std::get<json>(run(socket_request(whole.path(), "info", nullptr))), big);

    // The line feed is missing here, so the end of the stream has to end the line instead.
    FakeWindow no_line_feed(folder.path(), "nolf", [](const json&) -> std::optional<std::string> {
        return std::string(R"({"jsonrpc":"2.0","id":1,"result":7})");
    });
    EXPECT_EQ(std::get<json>(run(socket_request(no_line_feed.path(), "info", nullptr))), 7);
}

// A socket bound at `path` that does not listen yet.
struct BoundSocket {
    // Nothing closes the descriptor when the struct goes away; the tests close it themselves, at
    // the moment each of them needs.
    int fd = -1;
    sockaddr_un address{};

    explicit BoundSocket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        address.sun_family = AF_UNIX;
        // The path has to fit in sun_path with its terminating zero. The rest of the address is
        // zero from the initialiser, so the full size of the structure can be passed to bind and
        // connect.
        std::strcpy(address.sun_path, path.c_str());
        // Binding creates the socket file. A constructor can't use the ASSERT macros, so failure
        // is thrown and fails the test from there.
        if (::bind(fd, addr(), sizeof address) != 0) throw std::runtime_error("bind " + path);
    }
    sockaddr* addr() { return reinterpret_cast<sockaddr*>(&address); }
};

TEST(SocketRequest, TransportFailures) {
    TempFolder folder;
    // A handler that returns nothing makes the window hang up without an answer, which differs
    // from the two failures below where no connection is made at all.
    FakeWindow silent(folder.path(), "silent", [](const json&) { return std::optional<std::string>(); });
    EXPECT_EQ(std::get<TransportError>(run(socket_request(silent.path(), "info", nullptr))).text, "the window closed");

    // No file at the path gives ENOENT; a file without a listener, as below, gives ECONNREFUSED.
    // Closing a bound socket does not remove its file.
    EXPECT_EQ(std::get<TransportError>(run(socket_request(folder.path() + "/gone", "info", nullptr))).text, os_text(ENOENT));

    // A socket file left behind by a program that ended: nobody listens on it.
    std::string stale = folder.path() + "/ombrix-studio-agent-stale";
    ::close(BoundSocket(stale).fd);
    EXPECT_EQ(std::get<TransportError>(run(socket_request(stale, "info", nullptr))).text, os_text(ECONNREFUSED));
}

TEST(SocketRequest, BusySocketIsTriedAgainUntilItFreesUp) {
    TempFolder folder;
    std::string path = folder.path() + "/ombrix-studio-agent-busy";
    BoundSocket bound(path);
    int listener = bound.fd;
    // A backlog of none and one waiting client: the next client is told to try again.
    ASSERT_EQ(::listen(listener, 0), 0);
    // Linux still queues one connection with a backlog of 0, so this client connects without being
    // accepted and fills the queue.
    int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(waiting, bound.addr(), sizeof bound.address), 0);

    // The request runs on this thread's own loop. Once the loop has nothing ready to run, the request
    // has made its first attempt, found the socket busy and waits to try again: only then does the
    // socket free up, so the busy path runs every time.
    asio::io_context io;
    auto outcome = asio::co_spawn(io, socket_request(path, "info", nullptr), asio::use_future);
    // Runs what is ready and returns without waiting. The pending retry keeps the loop from
    // running out of work, so it can go on below without a restart.
    io.poll();
    // A request that gave up on the busy socket would already be finished here; a timeout means it
    // is still trying.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    std::jthread server([&] {
        ::close(::accept(listener, nullptr, nullptr));
        // The first accept took the waiting client out of the queue and made room; the second one
        // gets the request under test.
        int client = ::accept(listener, nullptr, nullptr);
        // The request is read before the socket is closed, because on Linux closing with unread
        // data can give the other end a connection reset in place of the answer.
        char buffer[256];
        (void)!::read(client, buffer, sizeof buffer);
        std::string answer = FakeWindow::result_line("free");
        (void)!::write(client, answer.data(), answer.size());
        ::close(client);
    });
    // Returns as soon as the request is finished; the ten seconds only bound a request that never
    // succeeds.
    io.run_for(std::chrono::seconds(10));
    // Wakes the server's accept should the request never have come.
    ::shutdown(listener, SHUT_RDWR);
    // Checked before get(), which would otherwise block for good: nothing runs the loop any more.
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(std::get<json>(outcome.get()), "free");
    // The server must be done with the listener before its descriptor is closed below.
    server.join();
    ::close(waiting);
    ::close(listener);
}

TEST(SocketRequest, RefusesASocketServedByAnotherUser) {
    // Only root may switch the child to another user.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
    TempFolder folder;
    std::string path = folder.path() + "/ombrix-studio-agent-other";
    BoundSocket bound(path);
    int listener = bound.fd;
    // The listener's credentials are taken when it starts listening, here as user "nobody".
    pid_t child = ::fork();
    // The child leaves through _exit on each path, so it never returns into the test framework it
    // was forked from.
    if (child == 0) {
        // The child ends by itself in any case, so a failing test never leaves it behind.
        ::alarm(120);
        // The group is changed first, since after setuid the process no longer has the right to do
        // it. Listening comes last so that it happens as the new user.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(listener, 4) != 0) ::_exit(1);
        // The probes of the parent use up accepts too, so the child serves more than the one
        // connection under test.
        for (int i = 0; i < 50; ++i) {
            int client = ::accept(listener, nullptr, nullptr);
            if (client >= 0) {
                // A complete and valid answer, so that a client which failed to look at the owner
                // would return 1 and the test would notice. The size leaves out the terminating
                // zero.
                const char answer[] = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":1}\n";
                (void)!::send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
                ::close(client);
            }
        }
        ::_exit(0);
    }
    ::close(listener);
    // Wait until the child listens: a connection attempt stops being refused.
    ASSERT_TRUE(ombrix::testing::eventually([&] {
        // Each attempt uses a fresh socket and closes it again, whether it connected or not.
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool listening = ::connect(probe, bound.addr(), sizeof bound.address) == 0;
        ::close(probe);
        return listening;
    }));
    // The child is killed and reaped straight after the request and before the checks, since a
    // failing ASSERT returns from the test at once.
    auto outcome = run(socket_request(path, "info", nullptr));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    auto* refused = std::get_if<TransportError>(&outcome);
    ASSERT_NE(refused, nullptr);
    // The refusal reads like the system's own permission error, although the connection itself was
    // possible.
    EXPECT_EQ(refused->text, os_text(EACCES));
}

// A window for the sort alone: the focus, the time and the id vary, the version is fixed at 2 and
// the remaining members are blank.
DiscoveredWindow window(bool focused, std::optional<uint64_t> last, std::string id) {
    return DiscoveredWindow{{std::move(id), 2, focused, last}, "", nullptr};
}

// Focus outweighs time, so b (50) and e (no time) come before d (200) and a (100). The same rule
// on times holds within the focused ones, and c and f, which tie, are expected in the order they
// came in.
TEST(SortWindows, FocusedFirstThenMostRecentThenNeverFocused) {
    std::vector<DiscoveredWindow> windows{window(false, 100, "a"), window(true, 50, "b"), window(false, {}, "c"),
                                          window(false, 200, "d"), window(true, {}, "e"), window(false, {}, "f")};
    sort_windows(windows);
    std::string order;
    for (const auto& w : windows) order += w.keys.id;
    EXPECT_EQ(order, "bedacf");
}

TEST(ReadInfoKeys, RequiresIdVersionAndFocusOfTheRightTypes) {
    EXPECT_TRUE(read_info_keys(json::parse(R"({"id":"a","apiVersion":2,"focused":false})")));
    // A lastFocusedAt of null reads as no time, as does a missing one above, and unknown members
    // are ignored.
    auto keys = read_info_keys(json::parse(R"({"id":"a","apiVersion":2,"focused":true,"lastFocusedAt":null,"x":1})"));
    ASSERT_TRUE(keys);
    EXPECT_FALSE(keys->last_focused_at);
    // One fault per answer: 2.0 is not taken for the integer 2 nor 1 for true, and a negative time
    // refuses the whole answer where null is accepted. Values that are not objects are refused
    // without an exception.
    for (const char* answer : {R"({"id":"a","apiVersion":2.0,"focused":false})", R"({"id":"a","apiVersion":-1,"focused":false})",
                               R"({"id":"a","apiVersion":"2","focused":false})", R"({"id":"a","apiVersion":2,"focused":1})",
                               R"({"id":5,"apiVersion":2,"focused":false})", R"({"apiVersion":2,"focused":false})",
                               R"({"id":"a","apiVersion":2,"focused":false,"lastFocusedAt":-5})", "null", R"("text")"})
        EXPECT_FALSE(read_info_keys(json::parse(answer))) << answer;
}

TEST(BridgeWindowList, CountsAndListsWindowsWithoutTheirApiVersion) {
    TempFolder folder;
    auto settings = settings_for(folder);
    // Finding no window is a success with an empty list here; the launcher of these settings would
    // fail, so listing must not call it.
    auto none = run(bridge_window_list(settings));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->summary, "0 Divude windows are open.");
    EXPECT_EQ(*none->result, json::parse(R"({"windows":[]})"));

    FakeWindow first(folder.path(), "aaaaaaaa", json{{"focused", false}, {"lastFocusedAt", 5}, {"source", "x.wpilog"}});
    auto one = run(bridge_window_list(settings));
    EXPECT_EQ(one->summary, "1 Divude window is open.");
    // The apiVersion is taken out of the entry, while members the client does not know, such as
    // source, are passed on.
    EXPECT_EQ(*one->result, json::parse(R"({"windows":[{"id":"aaaaaaaa","focused":false,"lastFocusedAt":5,"source":"x.wpilog"}]})"));

    // Its version 7 differs from the 2 of the settings, yet it is listed: versions matter for
    // calls, not for the list.
    FakeWindow second(folder.path(), "bbbbbbbb", json{{"focused", true}, {"apiVersion", 7}});
    FakeWindow refusing(folder.path(), "cccccccc", [](const json&) -> std::optional<std::string> {
        return std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The window isn't ready"}})" "\n");
    });
    FakeWindow other_program(folder.path(), "dddddddd", [](const json&) -> std::optional<std::string> {
        return FakeWindow::result_line(json{{"hello", "world"}});
    });
    // Four sockets answer but only two windows count: one answers with an error and one lacks the
    // required keys, and neither makes the list fail.
    auto two = run(bridge_window_list(settings));
    EXPECT_EQ(two->summary, "2 Divude windows are open.");
    EXPECT_EQ(two->result->at("windows").size(), 2u);
    // The focused window comes first, and the time it did not report is left out instead of being
    // filled in as null.
    EXPECT_EQ(two->result->at("windows")[0], json::parse(R"({"id":"bbbbbbbb","focused":true})"));
}

TEST(Discovery, AWindowThatNeverAnswersIsLeftOutAfterTheQueryLimit) {
    TempFolder folder;
    auto settings = settings_for(folder);
    // The limit applies to a window that stays silent; the one beside it still has to be returned.
    settings.query_limit = std::chrono::milliseconds(200);
    FakeWindow stuck(folder.path(), "stuck000");
    stuck.hang();
    FakeWindow fine(folder.path(), "fine0000");
    auto started = std::chrono::steady_clock::now();
    auto windows = run(discover_windows(settings));
    ASSERT_TRUE(windows);
    ASSERT_EQ(windows->size(), 1u);
    EXPECT_EQ(windows->front().keys.id, "fine0000");
    // A loose bound: far above the limit of 200 ms, so a busy machine doesn't fail it, but low
    // enough to catch waiting without end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(BridgeCall, NamedWindowIsFoundByExactId) {
    TempFolder folder;
    auto settings = settings_for(folder);
    FakeWindow focused(folder.path(), "aaaaaaaa", json{{"focused", true}});
    FakeWindow named(folder.path(), "bbbbbbbb");
    // The named window is not the focused one, so the name has to override the default choice.
    auto reply = run(bridge_call(settings, "dashboard_list", json{{"k", 1}}, "bbbbbbbb"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->summary, "done");
    // Exactly one call arrives, with the command's name and its arguments wrapped side by side.
    EXPECT_EQ(named.calls(), std::vector<json>{json::parse(R"({"name":"dashboard_list","args":{"k":1}})")});
    EXPECT_TRUE(focused.calls().empty());

    // The same letters in upper case are another ID, and the call fails instead of falling back to
    // the focused window.
    auto missing = run(bridge_call(settings, "dashboard_list", json::object(), "BBBBBBBB"));
    EXPECT_EQ(missing.error(), "There's no window with the ID BBBBBBBB, use window_list to find open windows");
}

TEST(BridgeCall, DefaultWindowIsTheFocusedOneAndItsVersionMustMatch) {
    TempFolder folder;
    auto settings = settings_for(folder);
    // The focused window is chosen before versions are compared: its 1 against the expected 2 is
    // an error, even though the other window would match.
    FakeWindow older(folder.path(), "old00000", json{{"focused", true}, {"apiVersion", 1}});
    FakeWindow current(folder.path(), "cur00000", json{{"focused", false}, {"lastFocusedAt", 9}});
    EXPECT_EQ(run(bridge_call(settings, "x_y", json::object(), std::nullopt)).error(),
              "Window old00000 runs an older version of Divude, restart Divude to update it");
    // Now the window is the newer side, 2 against 1, so the advice turns round: the running
    // command has to be restarted, not Divude.
    settings.api_version = 1;
    EXPECT_EQ(run(bridge_call(settings, "x_y", json::object(), "cur00000")).error(),
              "Divude was updated since this ombrix command started, restart the ombrix MCP server to control window cur00000");
    // The version is checked before anything is sent, so neither window has received a call.
    EXPECT_TRUE(older.calls().empty());
    EXPECT_TRUE(current.calls().empty());
}

TEST(BridgeCall, AnswersOfTheWindowBecomeRepliesOrTexts) {
    TempFolder folder;
    auto settings = settings_for(folder);
    // The handler reads this by reference. It is changed only between calls, after run() has
    // returned.
    std::string call_answer;
    FakeWindow window(folder.path(), "w0000000", [&](const json& request) -> std::optional<std::string> {
        // This handler answers each request itself, so it must also supply the keys by which the
        // window is found before a call reaches it.
        if (request["method"] == "info") return FakeWindow::result_line(json{{"id", "w0000000"}, {"apiVersion", 2}, {"focused", true}});
        if (call_answer.empty()) return std::nullopt;
        return call_answer + "\n";
    });
    // Only an error the window itself reports is passed on word for word; a lost connection or a
    // malformed result gets a text that names the window. The third case has no result member,
    // which decodes to null and is then refused as a reply.
    struct Case {
        std::string answer;
        std::string error;
    } cases[] = {
        {"", "Couldn't reach window w0000000: the window closed"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The window isn't ready"}})", "The window isn't ready"},
        {R"({"jsonrpc":"2.0","id":1})", "Window w0000000 replied with an invalid result: invalid type: null, expected struct Reply"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"result":1}})", "Window w0000000 replied with an invalid result: missing field `summary`"},
        {R"({"jsonrpc":"2.0","id":1,"result":{"summary":5}})", "Window w0000000 replied with an invalid result: invalid type: integer `5`, expected a string"},
    };
    for (const auto& [answer, error] : cases) {
        call_answer = answer;
        auto reply = run(bridge_call(settings, "x_y", json::object(), std::nullopt));
        ASSERT_FALSE(reply) << answer;
        EXPECT_EQ(reply.error(), error);
    }
    // An empty summary is still a summary, a null result counts as none, and the extra member is
    // ignored.
    call_answer = R"({"jsonrpc":"2.0","id":1,"result":{"summary":"","result":null,"extra":1}})";
    auto reply = run(bridge_call(settings, "x_y", json::object(), std::nullopt));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->summary, "");
    EXPECT_FALSE(reply->result);
}

TEST(BridgeCall, NoWindowOpenStartsTheDesktopProgramOnceForConcurrentCalls) {
    TempFolder folder;
    auto settings = settings_for(folder);
    // Atomic because the launcher can be called from either worker thread.
    std::atomic<int> launches{0};
    std::unique_ptr<FakeWindow> started;
    std::mutex mutex;
    // Reports success before any window exists, so the calls have to go on looking for the window
    // after the launcher returns.
    settings.launch = [&]() -> Status {
        ++launches;
        // The program opens its window a little later, as a real start would.
        std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::lock_guard lock(mutex);
            started = std::make_unique<FakeWindow>(folder.path(), std::string("new00000"), json::object());
        }).detach();
        return {};
    };
    // Both calls run at once on one runtime.
    asio::io_context runtime;
    auto work = asio::make_work_guard(runtime);
    std::vector<std::jthread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&] { runtime.run(); });
    auto first = asio::co_spawn(runtime, bridge_call(settings, "x_y", json{{"n", 1}}, std::nullopt), asio::use_future);
    auto second = asio::co_spawn(runtime, bridge_call(settings, "x_y", json{{"n", 2}}, std::nullopt), asio::use_future);
    auto a = first.get();
    auto b = second.get();
    work.reset();
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    // Both calls found no window, yet only one start is allowed; the other call waits for the same
    // window, which therefore receives two calls.
    EXPECT_EQ(launches, 1);
    // The window may already answer while its constructor is still running, before the pointer is
    // set. The thread holds this mutex across both, so taking it here waits for the pointer.
    std::lock_guard lock(mutex);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->calls().size(), 2u);
}

TEST(BridgeCall, StartedProgramThatOpensNoWindowTimesOut) {
    TempFolder folder;
    auto settings = settings_for(folder);
    // The limit appears in the message as a plain number, with "seconds" even for 1.
    settings.start_limit = std::chrono::seconds(1);
    int launches = 0;
    settings.launch = [&]() -> Status { ++launches; return {}; };
    EXPECT_EQ(run(bridge_call(settings, "x_y", json::object(), std::nullopt)).error(), "Divude didn't open within 1 seconds");
    // Running out of time does not lead to a second start.
    EXPECT_EQ(launches, 1);

    // When the start itself fails, the launcher's text becomes the error of the call unchanged.
    settings.launch = [] { return fail("Couldn't open Divude: Permission denied (os error 13)"); };
    EXPECT_EQ(run(bridge_call(settings, "x_y", json::object(), std::nullopt)).error(),
              "Couldn't open Divude: Permission denied (os error 13)");
}

}  // namespace
}  // namespace ombrix::agent::bridge
