/*
 * Checks which URLs and answers start_log_url accepts and what it reports for the others, using
 * loopback servers whose handlers write raw HTTP. Where a test has several cases, the handler
 * picks the answer from the request path, so one server covers the whole table. The fixture's
 * start() runs the coroutine on a worker thread and blocks the test until it answers; the frames
 * of an accepted log then go to the fixture's fake channel. Refusals are compared by kind and
 * exact message, so a change of wording breaks these tests.
 */
#include <gtest/gtest.h>

#include "tests/lib/support.hpp"
#include "tests/log_url/support.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::log_url_test {

namespace {

using testing::HttpRequestSeen;
using testing::HttpServer;

constexpr std::string_view kLog = "WPILOG\x00\x01 a small log";

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// gtest makes a new object for each test, so each one begins with its own empty registry and
// channel.
class StartLogUrl : public ::testing::Test, public LogUrlFixture {};

}  // namespace

TEST_F(StartLogUrl, RefusesAddressesThatAreNotHttpOrHttps) {
    // The list covers other schemes, a Windows path whose drive letter looks like a scheme, an
    // address with no scheme, and an empty one. No server runs here, so the refusal has to come
    // from the address itself.
    for (const std::string url : {"ftp://127.0.0.1/x.wpilog", "file:///tmp/x.wpilog", "C:\\logs\\x.wpilog",
                                  "example.com/x.wpilog", ""}) {
        SCOPED_TRACE(url);
        auto started = start(url);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, "invalid");
        EXPECT_EQ(started.error().message, "Only http:// and https:// URLs are supported.");
    }
}

TEST_F(StartLogUrl, JudgesTheStatusWithReasonPhrasesOfItsOwn) {
    HttpServer server([](const HttpRequestSeen& request, HttpServer&, int fd) {
        // The path is the status to send: "/404" answers 404. The body starts like a real log, so
        // only the status can cause the refusal.
        int status = std::stoi(request.target.substr(1));
        // The server's own phrase never reaches the page.
        HttpServer::send_all(fd, "HTTP/1.1 " + std::to_string(status) + " Server Phrase\r\nContent-Length: 6\r\n\r\nWPILOG");
    });
    struct Case {
        int status;
        std::string kind;
        std::string message;
    };
    // 401 and 403 share the kind "auth", and the others are "http". The phrase in the message
    // depends on the number alone: 599 has no standard phrase, so its message stops after the
    // number although the server sent one.
    const Case cases[] = {
        {401, "auth", "This link requires signing in or permission to access."},
        {403, "auth", "This link requires signing in or permission to access."},
        {404, "http", "File not found (404)."},
        {418, "http", "Server returned HTTP 418 I'm a teapot."},
        {500, "http", "Server returned HTTP 500 Internal Server Error."},
        {599, "http", "Server returned HTTP 599."},
        {304, "http", "Server returned HTTP 304 Not Modified."},
        // A redirect without Location is the final answer.
        {302, "http", "Server returned HTTP 302 Found."},
        {413, "http", "Server returned HTTP 413 Payload Too Large."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto started = start(server.url("/" + std::to_string(c.status)));
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().kind, c.kind);
        EXPECT_EQ(started.error().message, c.message);
    }
    // None of the refused starts may leave an entry in the registry.
    EXPECT_EQ(downloads.size(), 0u);
}

TEST_F(StartLogUrl, FollowsNineRedirectsButNotTenNorOneToAnotherScheme) {
    HttpServer server([](const HttpRequestSeen& request, HttpServer&, int fd) {
        // This has to come before the number is parsed, as the path "/to-ftp" holds none and
        // std::stoi would throw.
        if (request.target == "/to-ftp") {
            HttpServer::send_all(fd, answer(302, "Location: ftp://127.0.0.1/x.wpilog\r\n", ""));
            return;
        }
        // The path counts the redirects left: "/r/9" leads to "/r/8" and so on down to "/r/0",
        // which sends the log. Odd numbers answer 302 and even ones 307, so one chain covers both.
        int left = std::stoi(request.target.substr(3));
        if (left == 0) HttpServer::send_all(fd, answer(200, "", kLog));
        else HttpServer::send_all(fd, answer(left % 2 ? 302 : 307, "Location: /r/" + std::to_string(left - 1) + "\r\n", ""));
    });
    auto nine = start(server.url("/r/9"));
    ASSERT_TRUE(nine) << nine.error().message;
    EXPECT_EQ(nine->final_url, server.url("/r/0"));

    // Starting at 10, the step from "/r/1" to "/r/0" would be the tenth redirect. The error names
    // "/r/0", the target that was not followed.
    auto ten = start(server.url("/r/10"));
    ASSERT_FALSE(ten);
    EXPECT_EQ(ten.error().kind, "network");
    EXPECT_EQ(ten.error().message, "error following redirect for url (" + server.url("/r/0") + ")");

    // A bad scheme reached through a redirect is a "network" error, while the same scheme given
    // directly is "invalid".
    auto ftp = start(server.url("/to-ftp"));
    ASSERT_FALSE(ftp);
    EXPECT_EQ(ftp.error().kind, "network");
    EXPECT_EQ(ftp.error().message, "error following redirect for url (ftp://127.0.0.1/x.wpilog)");
}

TEST_F(StartLogUrl, RefusesWebPagesByTheirMediaTypeOnly) {
    // The Content-Type of each answer (none for "-"), and whether it is a web page.
    static const std::pair<std::string, bool> kTypes[] = {
        {"Text/HTML; charset=utf-8", true}, {" text/html", true}, {"application/xhtml+xml;q=1", true},
        {"text/plain", false}, {"application/octet-stream", false}, {"", false}, {"-", false},
    };
    HttpServer server([](const HttpRequestSeen& request, HttpServer&, int fd) {
        const bool page = request.target.starts_with("/page");
        // "/type/3" selects entry 3. The conditional yields a temporary string, which the const
        // reference keeps alive until the handler returns, and "/page" never reaches the index
        // parsing.
        const auto& type = page ? std::string("text/plain") : kTypes[std::stoul(request.target.substr(6))].first;
        // No space follows the colon, so the leading space in " text/html" comes from the table.
        // An empty type sends the header without a value, while "-" sends no header.
        std::string headers = type == "-" ? "" : "Content-Type:" + type + "\r\n";
        HttpServer::send_all(fd, answer(200, headers, page ? std::string_view("<html>hi</html>") : kLog));
    });
    for (std::size_t i = 0; i < std::size(kTypes); ++i) {
        const auto& [type, html] = kTypes[i];
        SCOPED_TRACE(type);
        auto started = start(server.url("/type/" + std::to_string(i)));
        if (html) {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind, "html");
            EXPECT_EQ(started.error().message, "This URL returned a web page instead of a WPILOG file. It may require "
                                               "signing in or a direct download link.");
        } else {
            EXPECT_TRUE(started) << started.error().message;
        }
    }
    // A page sent as plain text fails on its bytes.
    auto page = start(server.url("/page"));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, "invalid-log");
    EXPECT_EQ(page.error().message, "It isn't a WPILOG file.");
}

TEST_F(StartLogUrl, LooksAtTheFirstSixBytesOnly) {
    // Each body is paired with its refusal, and an empty refusal means the body is accepted. The
    // last entry shows that the xz signature is enough, whatever follows it. Its explicit length
    // of 6 keeps the closing NUL, and the split literal stops the 7 from being read as part of the
    // hex escape.
    static const std::pair<std::string, std::string> kBodies[] = {
        {"", "It's empty."},
        {"WPILO", "It isn't a WPILOG file."},
        {"wpilog and more", "It isn't a WPILOG file."},
        {"HOOT\x01\x02 a signal log", "It isn't a WPILOG file."},
        {"WPILOG", ""},
        {std::string("\xFD" "7zXZ\0", 6) + "anything at all", ""},
    };
    HttpServer server([](const HttpRequestSeen& request, HttpServer&, int fd) {
        const auto& body = kBodies[std::stoul(request.target.substr(1))].first;
        // Entry 0 answers 204, a success status that carries no body, so the start gets past the
        // status check and fails as empty.
        HttpServer::send_all(fd, answer(request.target == "/0" ? 204 : 200, "", body));
    });
    for (std::size_t i = 0; i < std::size(kBodies); ++i) {
        const auto& [body, refusal] = kBodies[i];
        SCOPED_TRACE(body);
        auto started = start(server.url("/" + std::to_string(i)));
        if (refusal.empty()) {
            EXPECT_TRUE(started) << started.error().message;
        } else {
            ASSERT_FALSE(started);
            EXPECT_EQ(started.error().kind, "invalid-log");
            EXPECT_EQ(started.error().message, refusal);
        }
    }
}

TEST_F(StartLogUrl, ReadsABodyThatComesOneByteAtATimeUntilItsSixthByte) {
    HttpServer server([](const HttpRequestSeen&, HttpServer&, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Each chunk is a size line, one byte and a line end, as in "1\r\nW\r\n". The signature is
        // complete only at the sixth byte, and the "!" after it checks that reading goes on from
        // there.
        for (char c : std::string_view("WPILOG!")) {
            HttpServer::send_all(fd, std::string("1\r\n") + c + "\r\n");
            std::this_thread::sleep_for(20ms);
        }
        HttpServer::send_all(fd, "0\r\n\r\n");
    });
    auto started = start(server.url("/"));
    ASSERT_TRUE(started) << started.error().message;
    // A chunked answer has no Content-Length, so there is no length to report.
    EXPECT_EQ(started->content_length, std::nullopt);
    auto frames = frames_until_final();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, 1);
    // The count includes the six bytes read to judge the signature, and the payload check below
    // shows that they reach the page too.
    EXPECT_EQ(frames.back().received, 7u);
    EXPECT_EQ(text_of(payloads(frames)), "WPILOG!");
}

TEST_F(StartLogUrl, AnswersTheLengthAndAnAsciiContentDispositionAsSent) {
    HttpServer server([](const HttpRequestSeen& request, HttpServer&, int fd) {
        // The "/utf8" answer puts raw non-ASCII bytes in the header, which is then reported as
        // absent without failing the start. The percent-encoded form is plain ASCII and comes back
        // undecoded.
        std::string disposition = request.target == "/utf8" ? "attachment; filename=\"\xC3\xA9.wpilog\""
                                                            : "attachment; filename*=UTF-8''%C3%A9.wpilog";
        HttpServer::send_all(fd, answer(200, "Content-Disposition: " + disposition + "\r\n", kLog));
    });
    auto ascii = start(server.url("/ascii"));
    ASSERT_TRUE(ascii);
    EXPECT_EQ(ascii->content_disposition, "attachment; filename*=UTF-8''%C3%A9.wpilog");
    EXPECT_EQ(ascii->content_length, kLog.size());
    auto utf8 = start(server.url("/utf8"));
    ASSERT_TRUE(utf8);
    EXPECT_EQ(utf8->content_disposition, std::nullopt);
}

TEST_F(StartLogUrl, NumbersOnlyTheDownloadsItAccepts) {
    HttpServer server([](const HttpRequestSeen& request, HttpServer&, int fd) {
        HttpServer::send_all(fd, request.target == "/log" ? answer(200, "", kLog) : answer(404, "", ""));
    });
    auto first = start(server.url("/log"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(start(server.url("/missing")));
    EXPECT_FALSE(start("ftp://127.0.0.1/"));
    auto second = start(server.url("/log"));
    ASSERT_TRUE(second);
    // Two refusals lie between these starts, one by status and one by scheme, and neither may use
    // up a number.
    EXPECT_EQ(second->id, first->id + 1);
}

TEST_F(StartLogUrl, NamesItselfAndAsksForTheBytesAsStored) {
    // Declared before the server so that it outlives the handler that writes to it. The handler
    // fills it before answering, so it is complete once start() has succeeded.
    HttpRequestSeen seen;
    HttpServer server([&](const HttpRequestSeen& request, HttpServer&, int fd) {
        seen = request;
        HttpServer::send_all(fd, answer(200, "", kLog));
    });
    // The spaces around the URL must be trimmed for this to succeed.
    ASSERT_TRUE(start("  " + server.url("/x.wpilog") + "  "));
    EXPECT_EQ(seen.headers["user-agent"], "OmbrixStudio/1.2.3-beta.1");
    EXPECT_FALSE(seen.headers.contains("accept-encoding"));
}

TEST_F(StartLogUrl, GivesUpOnAServerThatStaysSilent) {
    // Holds the connection without writing a byte until the server is stopping, so the client sees
    // silence and not a closed connection.
    HttpServer silent([](const HttpRequestSeen&, HttpServer& server, int) {
        ombrix::testing::eventually([&] { return server.stopping(); });
    });
    auto with = host();
    // host() returns a new value, so the shorter limit affects this start alone. It must stay well
    // below the fixture's own wait, or start() would throw first.
    with.stall_limit = 300ms;
    auto started = start(silent.url("/x.wpilog"), with);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, "network");
    EXPECT_EQ(started.error().message, "operation timed out for url (" + silent.url("/x.wpilog") + ")");
}

}  // namespace ombrix::log_url_test
