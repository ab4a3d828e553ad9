#include "base/http/http.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"
#include "tests/support/limits.hpp"

// GCC 12 takes Asio's coroutine frames, which its own allocator pairs with their delete, for a
// mismatched new and delete once a reader's frame is inlined; a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ombrix::http {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpServer;
using testing::HttpRequestSeen;

// Runs one coroutine to its end on a context of its own, within the bound for a loaded machine.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
    io.run_for(ombrix::testing::kWorkLimit);
    if (!result) throw std::runtime_error("the coroutine did not end");
    return std::move(*result);
}

struct Fetched {
    HttpResult<void> outcome;
    Head head;
    std::string body;
    std::size_t chunks = 0;
};

// Reads the whole body; a reader that is `slow` waits that long before each read.
asio::awaitable<Fetched> fetch_body(Engine& engine, Request request, std::chrono::milliseconds slow) {
    Fetched fetched;
    auto response = co_await engine.get(std::move(request));
    if (!response) {
        fetched.outcome = std::unexpected(response.error());
        co_return fetched;
    }
    fetched.head = response->head();
    for (;;) {
        if (slow.count() > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor, slow);
            co_await timer.async_wait(asio::use_awaitable);
        }
        auto chunk = co_await response->next();
        if (!chunk) {
            fetched.outcome = std::unexpected(chunk.error());
            break;
        }
        if (!*chunk) break;
        ++fetched.chunks;
        fetched.body.append((*chunk)->begin(), (*chunk)->end());
    }
    co_return fetched;
}

// Not a coroutine, so that a braced request may be passed straight in.
asio::awaitable<Fetched> fetch(Engine& engine, Request request, std::chrono::milliseconds slow = {}) {
    return fetch_body(engine, std::move(request), slow);
}

// Keeps a variable set for the length of a test.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old) ::setenv(m_name, m_old->c_str(), 1);
        else ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

// Waits, a bounded time, until the server has asked to stop; for handlers that hold a connection.
void hold_until_stopped(const HttpServer& server, std::chrono::milliseconds longest = 10s) {
    for (auto waited = 0ms; waited < longest && !server.stopping(); waited += 10ms) std::this_thread::sleep_for(10ms);
}

}  // namespace

TEST(Http, GetsTheHeadAndTheBodyAsSentWithTheRequestHeadersItWasGiven) {
    HttpRequestSeen seen;
    HttpServer server([&](const HttpRequestSeen& request, HttpServer&, int fd) {
        seen = request;
        HttpServer::send_all(fd, HttpServer::response(200, "OK", "hello body", "X-Thing:  spaced value \r\nx-thing: second\r\n"));
    });
    Engine engine;
    auto fetched = run(fetch(engine, {.url = server.url("/log?a=1"), .headers = {{"Accept", "application/json"}},
                                      .user_agent = "Tester/1.0"}));
    ASSERT_TRUE(fetched.outcome) << fetched.outcome.error().text();
    EXPECT_EQ(fetched.head.status, 200);
    EXPECT_EQ(fetched.head.content_length, 10u);
    ASSERT_NE(fetched.head.header("X-THING"), nullptr);
    EXPECT_EQ(*fetched.head.header("x-thing"), "spaced value");
    EXPECT_EQ(fetched.body, "hello body");
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/log?a=1");
    EXPECT_EQ(seen.headers["user-agent"], "Tester/1.0");
    EXPECT_EQ(seen.headers["accept"], "application/json");
    // The body must reach the caller as the bytes on the wire.
    EXPECT_FALSE(seen.headers.contains("accept-encoding"));
    EXPECT_EQ(engine.active(), 0u);
}

TEST(Http, AnswersRedirectsAndInterimResponsesWithoutFollowingThem) {
    HttpServer server([](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
                                 "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 3\r\n\r\nabc");
    });
    Engine engine;
    auto fetched = run(fetch(engine, {.url = server.url("/start")}));
    ASSERT_TRUE(fetched.outcome);
    EXPECT_EQ(fetched.head.status, 302);
    ASSERT_NE(fetched.head.header("location"), nullptr);
    EXPECT_EQ(*fetched.head.header("location"), "/elsewhere");
    // The interim response's headers are gone with it.
    EXPECT_EQ(fetched.head.header("x-interim"), nullptr);
    EXPECT_EQ(server.requests(), 1);
}

TEST(Http, AChunkedBodyHasNoLengthAndItsTrailersDoNotChangeTheHead) {
    HttpServer server([](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n");
        std::this_thread::sleep_for(50ms);
        HttpServer::send_all(fd, "2\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n");
    });
    Engine engine;
    auto fetched = run(fetch(engine, {.url = server.url("/")}));
    ASSERT_TRUE(fetched.outcome);
    EXPECT_FALSE(fetched.head.content_length);
    EXPECT_EQ(fetched.head.header("x-trailer"), nullptr);
    EXPECT_EQ(fetched.body, "abcde");
    EXPECT_GE(fetched.chunks, 2u);
}

TEST(Http, KeepsTheAskedRoomInFrontOfEachChunk) {
    HttpServer server([](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, HttpServer::response(200, "OK", "payload"));
    });
    Engine engine;
    auto fetched = run(fetch(engine, {.url = server.url("/"), .headroom = 3}));
    ASSERT_TRUE(fetched.outcome);
    EXPECT_EQ(fetched.chunks, 1u);
    EXPECT_EQ(fetched.body, std::string("\0\0\0payload", 10));
}

TEST(Http, ReportsEachKindOfFailure) {
    HttpServer short_body([](const HttpRequestSeen&, HttpServer& server, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        server.close_after(fd);
    });
    HttpServer large([](const HttpRequestSeen&, HttpServer& server, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(5000, 'x'));
        server.close_after(fd);
    });
    HttpServer garbage([](const HttpRequestSeen&, HttpServer&, int fd) { HttpServer::send_all(fd, "nonsense\r\n\r\n"); });
    std::uint16_t closed_port;
    {
        HttpServer gone([](const HttpRequestSeen&, HttpServer&, int) {});
        closed_port = gone.port();
    }
    struct Case {
        std::string name;
        Request request;
        ErrorKind kind;
        std::string text;
    };
    const Case cases[] = {
        {"short body", {.url = short_body.url("/")}, ErrorKind::ShortBody, "error decoding response body"},
        {"over the cap", {.url = large.url("/"), .max_body = 4000}, ErrorKind::TooLarge, "response body is too large"},
        {"not HTTP", {.url = garbage.url("/")}, ErrorKind::Send, "error sending request"},
        {"refused", {.url = "http://127.0.0.1:" + std::to_string(closed_port) + "/"}, ErrorKind::Send,
         "error sending request"},
        {"other scheme", {.url = "ftp://127.0.0.1/x"}, ErrorKind::Build, "error building request"},
    };
    Engine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fetched = run(fetch(engine, c.request));
        ASSERT_FALSE(fetched.outcome);
        EXPECT_EQ(fetched.outcome.error().kind, c.kind) << fetched.outcome.error().detail;
        EXPECT_EQ(fetched.outcome.error().text(), c.text);
        EXPECT_EQ(fetched.outcome.error().text().find("127.0.0.1"), std::string::npos);
    }
    EXPECT_EQ(engine.active(), 0u);
}

// A Content-Length that can't be read counts as none when the request tolerates it; a valid one still
// ends the body, also while the server keeps the connection open after it.
TEST(Http, ToleratedBadLengthsRunToTheConnectionsEndAndValidOnesStillEndTheBody) {
    struct Case {
        std::string name;
        std::string head;  // the header lines after the status line
        std::string sent;  // the bytes after the head
        bool closed;       // the server ends the connection after sending
        std::optional<std::uint64_t> max_body;
        std::optional<ErrorKind> error;
        std::optional<std::uint64_t> length;
        std::string body;
    };
    const Case cases[] = {
        {"not a number", "Content-Length: abc\r\n", "hello body", true, {}, {}, {}, "hello body"},
        {"negative", "Content-Length: -5\r\n", "hello body", true, {}, {}, {}, "hello body"},
        {"trailing text", "Content-Length: 5 x\r\n", "hello body", true, {}, {}, {}, "hello body"},
        {"valid, connection kept", "Content-Length: 5\r\n", "hello body", false, {}, {}, 5u, "hello"},
        {"zero, connection kept", "Content-Length: 0\r\n", "", false, {}, {}, 0u, ""},
        {"with a plus sign, connection kept", "Content-Length: +5\r\n", "hello", false, {}, {}, 5u, "hello"},
        {"chunked wins", "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n", "5\r\nhello\r\n0\r\n\r\n", false, {}, {},
         {}, "hello"},
        {"ends early", "Content-Length: 20\r\n", "hello body", true, {}, ErrorKind::ShortBody, 20u, ""},
        {"announced over the cap", "Content-Length: 100\r\n", "hello body", false, 50u, ErrorKind::TooLarge, {}, ""},
    };
    Engine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server([&](const HttpRequestSeen&, HttpServer& self, int fd) {
            HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\n" + c.head + "\r\n" + c.sent);
            if (c.closed) self.close_after(fd);
        });
        auto fetched = run(fetch(engine, {.url = server.url("/"), .max_body = c.max_body, .tolerate_bad_content_length = true}));
        if (c.error) {
            ASSERT_FALSE(fetched.outcome);
            EXPECT_EQ(fetched.outcome.error().kind, *c.error) << fetched.outcome.error().detail;
            continue;
        }
        ASSERT_TRUE(fetched.outcome) << fetched.outcome.error().detail;
        EXPECT_EQ(fetched.head.content_length, c.length);
        EXPECT_EQ(fetched.body, c.body);
    }
    EXPECT_EQ(engine.active(), 0u);

    // Without the request's say-so, libcurl's refusal stands.
    HttpServer server([](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: abc\r\n\r\nhello body");
    });
    auto strict = run(fetch(engine, {.url = server.url("/")}));
    ASSERT_FALSE(strict.outcome);
    EXPECT_EQ(strict.outcome.error().text(), "error sending request");
}

// A reader that is slow to come back makes the transfer pause at every chunk, so the body's last bytes
// reach it from inside libcurl's resumption rather than from a read of the connection. The body must
// still end at its announced length while the server keeps the connection open, whether libcurl or
// this layer frames it.
TEST(Http, ABodyWhoseLastBytesArriveAtAPauseEndsAtItsLengthOnAKeptConnection) {
    // Three and a bit of libcurl's pieces, so that the last one is partial.
    std::string sent(310'017, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 23);
    HttpServer server([&](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, HttpServer::response(200, "OK", sent));
    });
    Engine engine;
    for (bool tolerate : {false, true}) {
        SCOPED_TRACE(tolerate ? "framed here" : "framed by libcurl");
        auto started = std::chrono::steady_clock::now();
        // By the time the reader is back, the server has sent everything and libcurl holds a piece
        // back for it.
        auto fetched = run(fetch(engine, {.url = server.url("/"), .stall_limit = 10s, .read_ahead = 0,
                                          .tolerate_bad_content_length = tolerate},
                                 30ms));
        ASSERT_TRUE(fetched.outcome) << fetched.outcome.error().text() << ": " << fetched.outcome.error().detail;
        EXPECT_EQ(fetched.body.size(), sent.size());
        EXPECT_TRUE(fetched.body == sent);
        EXPECT_GE(fetched.chunks, 4u);
        // Far below the stall limit that the old end ran into, however slow the machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 8s);
    }
    EXPECT_EQ(engine.active(), 0u);
    EXPECT_EQ(server.requests(), 2);
}

TEST(Http, ASilentServerRunsIntoTheStallLimitUnlessItWasLifted) {
    HttpServer silent([](const HttpRequestSeen&, HttpServer& server, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nab");
        hold_until_stopped(server, 30s);
    });
    Engine engine;
    auto started = std::chrono::steady_clock::now();
    auto fetched = run(fetch(engine, {.url = silent.url("/"), .stall_limit = 300ms}));
    ASSERT_FALSE(fetched.outcome);
    EXPECT_EQ(fetched.outcome.error().kind, ErrorKind::Timeout);
    EXPECT_EQ(fetched.body, "ab");
    // The server holds the connection far longer than the stall limit: ending well before it lets go
    // shows the limit at work, however slow the machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    // Lifted after the first bytes, the limit no longer applies: the read waits until the server
    // gives up the connection.
    HttpServer gives_up([](const HttpRequestSeen&, HttpServer& server, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
        std::this_thread::sleep_for(800ms);
        server.close_after(fd);
    });
    auto lifted = run([&]() -> asio::awaitable<HttpResult<std::optional<Bytes>>> {
        Request request{.url = gives_up.url("/"), .stall_limit = 300ms};
        auto response = co_await engine.get(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        auto first = co_await response->next();
        response->lift_stall_limit();
        co_return co_await response->next();
    }());
    ASSERT_FALSE(lifted);
    EXPECT_EQ(lifted.error().kind, ErrorKind::ShortBody);
}

TEST(Http, AStopTokenEndsTheWaitForTheHeadOrForTheNextChunk) {
    Engine engine;
    for (const std::string path : {"/head", "/body"}) {
        SCOPED_TRACE(path);
        HttpServer slow([](const HttpRequestSeen& request, HttpServer& server, int fd) {
            if (request.target == "/body") HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nfirst");
            hold_until_stopped(server, 3s);
        });
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(200ms);
            stop.request_stop();
        });
        auto outcome = run([&]() -> asio::awaitable<HttpResult<std::string>> {
            Request request{.url = slow.url(path)};
            auto response = co_await engine.get(std::move(request), stop.get_token());
            if (!response) co_return std::unexpected(response.error());
            std::string body;
            for (;;) {
                auto chunk = co_await response->next(stop.get_token());
                if (!chunk) co_return std::unexpected(chunk.error());
                if (!*chunk) co_return body;
                body.append((*chunk)->begin(), (*chunk)->end());
            }
        }());
        stopper.join();
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, ErrorKind::Stopped);
    }
    // A token stopped before the call stops it at once.
    std::stop_source stopped;
    stopped.request_stop();
    auto outcome = run(engine.get({.url = "http://127.0.0.1:9/"}, stopped.get_token()));
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::Stopped);
}

TEST(Http, AReaderThatDoesNotReadHoldsTheServerBack) {
    constexpr std::size_t kTotal = 256u << 20;
    std::atomic<std::size_t> sent{0};
    HttpServer big([&](const HttpRequestSeen&, HttpServer& server, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
        std::string block(64 * 1024, 'b');
        while (sent < kTotal && !server.stopping()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            auto n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n <= 0) {
                if (errno == EAGAIN) continue;
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
    });
    Engine engine;
    asio::io_context io;
    std::size_t read = 0;
    bool finished = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        Request request{.url = big.url("/"), .read_ahead = 1 << 20};
        auto response = co_await engine.get(std::move(request));
        if (!response) co_return;
        auto chunk = co_await response->next();
        if (chunk && *chunk) read += (*chunk)->size();
        // Nothing read for a while: the transfer must pause rather than take in the whole body.
        asio::steady_timer timer(co_await asio::this_coro::executor, 500ms);
        co_await timer.async_wait(asio::use_awaitable);
        EXPECT_LT(sent.load(), 64u << 20);
        for (;;) {
            auto more = co_await response->next();
            if (!more || !*more) break;
            read += (*more)->size();
        }
        finished = true;
    }, asio::detached);
    // The run ends as soon as the transfer has; the bound is for a loaded machine.
    io.run_for(ombrix::testing::kWorkLimit);
    EXPECT_TRUE(finished);
    EXPECT_EQ(read, kTotal);
}

TEST(Http, TakesTheProxyFromTheEnvironmentOnlyWhenAskedTo) {
    std::string proxied_target;
    HttpServer proxy([&](const HttpRequestSeen& request, HttpServer&, int fd) {
        proxied_target = request.target;
        HttpServer::send_all(fd, HttpServer::response(200, "OK", "via proxy"));
    });
    HttpServer origin([](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, HttpServer::response(200, "OK", "direct"));
    });
    ScopedEnv no_proxy("no_proxy", "");
    ScopedEnv no_proxy_upper("NO_PROXY", "");
    ScopedEnv lower("http_proxy", "");
    // The upper-case name counts too, as it does for most programs.
    ScopedEnv upper("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
    ::unsetenv("http_proxy");
    Engine engine;
    auto via = run(fetch(engine, {.url = origin.url("/x")}));
    ASSERT_TRUE(via.outcome) << via.outcome.error().detail;
    EXPECT_EQ(via.body, "via proxy");
    EXPECT_EQ(proxied_target, origin.url("/x"));
    auto direct = run(fetch(engine, {.url = origin.url("/x"), .proxy = Proxy::None}));
    ASSERT_TRUE(direct.outcome) << direct.outcome.error().detail;
    EXPECT_EQ(direct.body, "direct");
}

TEST(Http, DroppingTheEngineEndsWaitingReadsAndLeavesResponsesSafeToDrop) {
    HttpServer slow([](const HttpRequestSeen&, HttpServer& server, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nx");
        hold_until_stopped(server, 3s);
    });
    auto engine = std::make_unique<Engine>();
    auto outcome = run([&]() -> asio::awaitable<HttpResult<std::optional<Bytes>>> {
        Request request{.url = slow.url("/")};
        auto response = co_await engine->get(std::move(request));
        if (!response) co_return std::unexpected(response.error());
        co_await response->next();
        std::thread dropper([&] {
            std::this_thread::sleep_for(100ms);
            engine.reset();
        });
        auto next = co_await response->next();
        dropper.join();
        co_return next;
    }());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind, ErrorKind::Stopped);
}

}  // namespace ombrix::http
