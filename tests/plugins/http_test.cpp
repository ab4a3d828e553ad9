/*
 * Checks URL patterns and drives the HTTP client against a local server. A request goes through
 * steps: fetch tests the URL against the scope and returns an id, fetch_send waits for the status
 * and headers, and fetch_read_body is called until it reports the end. Reaching the end, failing
 * or cancelling gives up the id. That is why many tests finish by checking that the client's size
 * is zero.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "framework/plugins/http/http.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::plugins::http {
namespace {

using testing::HttpRequestSeen;
using testing::HttpServer;
using namespace std::chrono_literals;

// Admits any host and port over http or https and no other scheme, for tests that are not about
// the scope.
UrlScope packaged_scope() { return *UrlScope::from_patterns({"http://*:*", "https://*:*"}, {}); }

TEST(UrlPattern, MatchesSchemeHostGlobAndPortGlobComponentByComponent) {
    struct Case {
        const char* pattern;
        const char* url;
        bool match;
    } cases[] = {
        {"http://*:*", "http://127.0.0.1:8080/x", true},
        {"http://*:*", "http://example.com/", true},
        {"http://*:*", "HTTP://Example.COM:80/", true},
        {"http://*:*", "https://example.com/", false},
        {"https://*:*", "https://example.com:8443/a?b#c", true},
        {"http://*.example.com:*", "http://api.example.com/", true},
        {"http://*.example.com:*", "http://example.com/", false},
        {"http://*.example.com:*", "http://example.com.evil.net/", false},
        {"http://localhost:80*", "http://localhost:8080/", true},
        {"http://localhost:80*", "http://localhost:9090/", false},
        {"http://localhost", "http://localhost/", true},
        {"http://localhost", "http://localhost:8080/", false},
        {"https://*/api/*", "https://h/api/x", true},
        {"https://*/api/*", "https://h/other", false},
        {"http://[::1]:*", "http://[::1]:9/", true},
        {"mailto:*", "mailto:a@b.c", true},
        {"tel:*", "mailto:a@b.c", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.url);
        auto pattern = UrlPattern::create(c.pattern);
        ASSERT_TRUE(pattern);
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url);
        EXPECT_EQ(pattern->matches(*url), c.match);
    }
}

TEST(UrlPattern, RefusesPatternsWithoutSchemeOrHost) {
    // The first has no scheme separator, the second an empty scheme, and the last two have no
    // host, even where a port is given.
    for (auto text : {"*", "://x", "http://", "http://:80"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(UrlPattern::create(text).error(), std::string("invalid URL pattern `") + text + "`");
    }
}

// Reads the whole body through fetch_read_body; the number of pieces it came in goes to `pieces`.
std::string read_body(HttpClient& client, std::uint32_t rid, int* pieces = nullptr) {
    std::string body;
    // The limit on rounds makes the loop end even if the client never reports the end of the body.
    for (int round = 0; round < 100000; ++round) {
        // The result has two layers: a failed one is an error, while a good one holding nothing
        // marks the end of the body. Only when both layers are filled are there bytes to append.
        auto piece = client.fetch_read_body(rid);
        EXPECT_TRUE(piece) << piece.error();
        if (!piece || !*piece) break;
        body += **piece;
        if (pieces) ++*pieces;
    }
    return body;
}

// From a server that keeps its connections for the next request, as ordinary servers do, and from one
// that ends each after its answer.
TEST(HttpClient, FetchesFromALoopbackServerWithHeadersAndBody) {
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "connection closed after each answer" : "connection kept");
        HttpServer server([&](const HttpRequestSeen& request, HttpServer& self, int fd) {
            // The probe header is sent as X-Probe and looked up in lower case. The answer joins
            // method, target, header and body with bars, so one comparison covers everything the
            // server received.
            auto probe = request.headers.find("x-probe");
            std::string body = request.method + "|" + request.target + "|" +
                               (probe == request.headers.end() ? "" : probe->second) + "|" + request.body;
            HttpServer::send_all(fd, HttpServer::response(201, "Created Here", body,
                                                          closing ? "X-Answer: yes\r\nConnection: close\r\n" : "X-Answer: yes\r\n"));
            if (closing) self.close_after(fd);
        });
        HttpClient client;
        // Two requests go through one client, so the second meets either a kept connection or one
        // that the server has ended. Both must work.
        for (const std::string target : {"/echo?q=1", "/echo?q=2"}) {
            SCOPED_TRACE(target);
            auto rid = client.fetch(packaged_scope(), {.method = "POST", .url = server.url(target),
                                                       .headers = {{"X-Probe", "probe value"}}, .body = "payload"});
            ASSERT_TRUE(rid) << rid.error();
            auto response = client.fetch_send(*rid);
            ASSERT_TRUE(response) << response.error();
            EXPECT_EQ(response->status, 201);
            EXPECT_EQ(response->status_text, "Created Here");
            EXPECT_EQ(response->url, server.url(target));
            // Header names come back in lower case: the server wrote X-Answer.
            EXPECT_NE(std::ranges::find(response->headers, std::pair<std::string, std::string>{"x-answer", "yes"}),
                      response->headers.end());
            EXPECT_EQ(read_body(client, *rid), "POST|" + target + "|probe value|payload");
            // Reading to the end has already released the request, without a separate close.
            EXPECT_EQ(client.size(), 0u);
        }
        // Exactly two requests arrived, so none was sent again behind the caller's back.
        EXPECT_EQ(server.requests(), 2);
    }
}

TEST(HttpClient, RefusesAUrlOutsideTheScopeBeforeAnyRequest) {
    HttpServer server([](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, HttpServer::response(200, "OK", "reached"));
    });
    HttpClient client;
    // The server speaks plain http, so a scope with only https refuses its URL.
    auto https_only = *UrlScope::from_patterns({"https://*:*"}, {});
    EXPECT_EQ(client.fetch(https_only, {.url = server.url("/")}).error(),
              "url not allowed on the configured scope: " + server.url("/"));
    EXPECT_EQ(client.fetch(packaged_scope(), {.url = "file:///etc/passwd"}).error(),
              "url not allowed on the configured scope: file:///etc/passwd");
    // Text that can't be parsed as a URL gets its own error, different from the scope's refusal.
    EXPECT_EQ(client.fetch(packaged_scope(), {.url = "not a url"}).error().rfind("invalid URL not a url: ", 0), 0u);
    // A count of zero shows that the refusals came before anything was sent.
    EXPECT_EQ(server.requests(), 0);
    EXPECT_EQ(client.size(), 0u);
}

TEST(HttpClient, FollowsRedirectionsInsideTheScopeAndRefusesOnesThatLeaveIt) {
    HttpServer server([](const HttpRequestSeen& request, HttpServer& self, int fd) {
        if (request.target == "/hop")
            HttpServer::send_all(fd, HttpServer::response(303, "See Other", "", "Location: /final\r\n"));
        else if (request.target == "/away")
            HttpServer::send_all(fd, HttpServer::response(302, "Found", "",
                                                          "Location: http://localhost:" + std::to_string(self.port()) +
                                                              "/final\r\n"));
        else
            HttpServer::send_all(fd, HttpServer::response(200, "OK", request.method + " " + request.target));
    });
    HttpClient client;
    // After a 303 the client goes on with GET, so the POST to /hop arrives at /final as a GET. The
    // response also reports the final URL, not the first one.
    auto rid = client.fetch(packaged_scope(), {.method = "POST", .url = server.url("/hop"), .body = "x"});
    auto response = client.fetch_send(*rid);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ(response->url, server.url("/final"));
    EXPECT_EQ(read_body(client, *rid), "GET /final");

    auto loopback_only = *UrlScope::from_patterns({"http://127.0.0.1:*"}, {});
    rid = client.fetch(loopback_only, {.url = server.url("/away")});
    ASSERT_TRUE(rid);
    // The first URL is in scope, so fetch succeeds. The target is known only once the answer
    // arrives, which is why the refusal comes from fetch_send.
    auto refused = client.fetch_send(*rid);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "url not allowed on the configured scope: http://localhost:" +
                                   std::to_string(server.port()) + "/final");
    EXPECT_EQ(client.size(), 0u);

    // With zero redirections allowed, the 303 itself is the answer and not an error.
    rid = client.fetch(packaged_scope(), {.url = server.url("/hop"), .max_redirections = 0});
    response = client.fetch_send(*rid);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 303);
    EXPECT_EQ(read_body(client, *rid), "");
}

TEST(HttpClient, StreamsALargeBodyInSeveralPieces) {
    // This is 3145728 bytes, or 48 blocks of 65536. A size that is a whole number of blocks makes
    // the loop below send exactly what Content-Length promises.
    constexpr std::size_t kSize = 3 << 20;
    HttpServer server([](const HttpRequestSeen&, HttpServer&, int fd) {
        std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n";
        if (!HttpServer::send_all(fd, head)) return;
        std::string block(64 << 10, 'a');
        for (std::size_t sent = 0; sent < kSize; sent += block.size()) {
            // The first byte of each block gives its number modulo 26 as a letter. Byte 65536
            // starts block 1 and must be b, while the last byte of the body is ordinary filling,
            // an a.
            block[0] = static_cast<char>('a' + (sent / block.size()) % 26);
            if (!HttpServer::send_all(fd, block)) return;
        }
    });
    HttpClient client;
    auto rid = client.fetch(packaged_scope(), {.url = server.url("/big")});
    ASSERT_TRUE(client.fetch_send(*rid));
    int pieces = 0;
    auto body = read_body(client, *rid, &pieces);
    ASSERT_EQ(body.size(), kSize);
    EXPECT_EQ(body[64 << 10], 'b');
    EXPECT_EQ(body[kSize - 1], 'a');
    // More than one piece shows that the body is handed over in parts and not collected first.
    EXPECT_GT(pieces, 1);
}

// A body that never ends, sent a little at a time until the client goes away or the server stops; only
// the connection's end ends it.
void endless(const HttpRequestSeen&, HttpServer& server, int fd) {
    server.close_after(fd);
    if (!HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")) return;
    // At 5 ms a round this lasts about ten seconds at most. It ends sooner when a send fails or
    // the server is stopping.
    for (int round = 0; round < 2000 && !server.stopping(); ++round) {
        if (!HttpServer::send_all(fd, "tick\n")) return;
        std::this_thread::sleep_for(5ms);
    }
}

TEST(HttpClient, CancellingTheBodyStopsAStreamThatNeverEnds) {
    HttpServer server(endless);
    HttpClient client;
    auto rid = client.fetch(packaged_scope(), {.url = server.url("/endless")});
    ASSERT_TRUE(client.fetch_send(*rid));
    auto piece = client.fetch_read_body(*rid);
    // Data has to arrive while the response is still running, since this body has no end to wait
    // for.
    ASSERT_TRUE(piece && *piece);
    EXPECT_EQ((*piece)->substr(0, 5), "tick\n");
    // Cancelling releases the id at once, so the next read reports it as unknown.
    ASSERT_TRUE(client.fetch_cancel_body(*rid));
    EXPECT_EQ(client.size(), 0u);
    EXPECT_EQ(client.fetch_read_body(*rid).error(), "no request with id " + std::to_string(*rid));
}

TEST(HttpClient, CancellingARequestWhoseHeadNeverComesAnswersCanceled) {
    // The handler sends nothing and holds the request for at most 200 rounds of 10 ms, about two
    // seconds, or until the server stops.
    HttpServer server([](const HttpRequestSeen&, HttpServer& self, int) {
        for (int round = 0; round < 200 && !self.stopping(); ++round) std::this_thread::sleep_for(10ms);
    });
    HttpClient client;
    auto rid = *client.fetch(packaged_scope(), {.url = server.url("/silent")});
    // fetch_send blocks until the head arrives, so it runs on another thread while this one
    // cancels.
    auto sent = std::async(std::launch::async, [&] { return client.fetch_send(rid); });
    // Waiting until the server has counted the request makes the cancellation hit one that is
    // already under way. The wait ends after about a second in any case.
    for (int round = 0; round < 200 && server.requests() == 0; ++round) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(client.fetch_cancel(rid));
    ASSERT_EQ(sent.wait_for(ombrix::testing::kWorkLimit), std::future_status::ready);
    // The cancellation is reported to the waiting fetch_send, while fetch_cancel itself succeeds.
    EXPECT_EQ(sent.get().error(), "Request canceled");
    EXPECT_EQ(client.size(), 0u);
}

TEST(HttpClient, AFailedConnectionAnswersTheTransportError) {
    std::string url;
    {
        // The server exists only to obtain a port. It is gone when the block ends, so the URL then
        // names a port where nothing should be listening.
        HttpServer closed([](const HttpRequestSeen&, HttpServer&, int) {});
        url = closed.url("/");
    }
    HttpClient client;
    auto rid = client.fetch(packaged_scope(), {.url = url});
    auto response = client.fetch_send(*rid);
    ASSERT_FALSE(response);
    // The first letter is left out so that both Connect and connect are found, whichever way the
    // transport words its message.
    EXPECT_NE(response.error().find("onnect"), std::string::npos) << response.error();
    EXPECT_EQ(client.size(), 0u);
}

}  // namespace
}  // namespace ombrix::plugins::http
