// Calls in flight when the page goes to an outside page and comes back from the back/forward cache:
// every one settles once the document is back, answered or with the error that says the page left, and
// the host stops the work of a call whose page left, as a cancel would.

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/page_life/support.hpp"
#include "tests/support/http_server.hpp"

namespace ombrix::page_life_test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kLogSize = 64u << 20;
constexpr std::string_view kPageLeft = "the page left before the command finished";

// A loopback server with an outside page that goes back after half a second ("/outside.html") and a
// log that it starts to answer only after three seconds ("/slow.wpilog", 64 MiB). It notes how much of
// the log went out, and when its client closed the connection.
class Server {
public:
    Server()
        : m_server([this](const testing::HttpRequestSeen& request, testing::HttpServer& server, int fd) {
              serve(request.target, server, fd);
          }, testing::HttpServer::Connections::Concurrent) {}

    std::string url(std::string_view path) const { return m_server.url(path); }
    std::uint64_t log_sent() const { return m_sent.load(); }
    bool log_asked() const { return m_asked.load(); }
    std::optional<Clock::time_point> log_closed() const {
        std::lock_guard lock(m_mutex);
        return m_closed;
    }

private:
    void serve(const std::string& target, testing::HttpServer& server, int fd) {
        if (target == "/outside.html") {
            testing::HttpServer::send_all(
                fd, testing::HttpServer::response(200, "OK",
                                                  "<!doctype html><title>outside</title><script>"
                                                  "setTimeout(() => history.back(), 500);</script>",
                                                  "Content-Type: text/html\r\n"));
            return;
        }
        if (target != "/slow.wpilog") return;
        m_asked = true;
        auto closed = [&] {
            std::lock_guard lock(m_mutex);
            m_closed = Clock::now();
        };
        // Three seconds before the head, in which a client that leaves is seen to.
        for (auto until = Clock::now() + 3s; Clock::now() < until && !server.stopping();) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 10) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return closed();
        }
        testing::HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                              std::to_string(kLogSize) + "\r\nConnection: close\r\n\r\n");
        std::string block(256 * 1024, '\0');
        block.replace(0, 6, "WPILOG");
        for (std::uint64_t at = 0; at < kLogSize && !server.stopping();) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) return closed();
            auto n = ::send(fd, block.data(), std::min<std::uint64_t>(block.size(), kLogSize - at), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return closed();
            at += std::uint64_t(n);
            m_sent += std::uint64_t(n);
            if (at == std::uint64_t(n)) block.replace(0, 6, std::string(6, '\0'));
        }
        closed();
    }

    std::atomic<std::uint64_t> m_sent{0};
    std::atomic<bool> m_asked{false};
    mutable std::mutex m_mutex;
    std::optional<Clock::time_point> m_closed;
    testing::HttpServer m_server;
};

TEST(ReturnCalls, ALogAskedForJustBeforeThePageLeftSettlesOnItsReturnAndIsNeverDownloaded) {
    Server server;
    Program program;
    ASSERT_TRUE(program.started());
    json first = program.page_when_ready();
    ASSERT_TRUE(first.is_object()) << "the page did not answer; the program wrote:\n" << program.errors();

    json away = program.run("page:away", {{"command", "start_log_url"},
                                          {"args", {{"url", server.url("/slow.wpilog")}, {"onEvent", "channel"}}},
                                          {"awayUrl", server.url("/outside.html")}},
                            120s);
    ASSERT_TRUE(away.is_object() && away.contains("ok")) << away << "\nthe program wrote:\n" << program.errors();
    EXPECT_EQ(away["ok"]["pending"], 0) << away;
    EXPECT_EQ(away["ok"]["errors"], json({{kPageLeft, 1}})) << away;
    // The host asked, and let go once the page had left: the server sees its client close, having sent
    // nothing of the 64 MiB, or at most what was on its way.
    EXPECT_TRUE(server.log_asked());
    EXPECT_TRUE(wait_until([&] { return server.log_closed().has_value(); }, ombrix::testing::kWorkLimit));
    EXPECT_LT(server.log_sent(), kLogSize / 2) << "the host downloaded the log of a call nobody waits for";
    std::printf("start_log_url across a return: %s; the server sent %llu bytes\n", away["ok"].dump().c_str(),
                (unsigned long long)server.log_sent());

    // The document that came back goes on calling.
    json page = program.run("page:page");
    ASSERT_TRUE(page.is_object() && page.contains("ok")) << page;
    EXPECT_EQ(page["ok"]["mark"], first["mark"]) << "the page was loaded anew rather than restored";
    program.expect_calls_through_the_extension();
}

TEST(ReturnCalls, ManyCallsWithBodiesWhenThePageLeavesAllSettleOnItsReturn) {
    constexpr int kCalls = 1000;
    Server server;
    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.page_when_ready().is_object()) << "the page did not answer; the program wrote:\n" << program.errors();
    const fs::path file = program.sandbox().path("tmp") / "away.bin";
    json away = program.run("page:away",
                            {{"count", kCalls},
                             {"command", "save_live_export"},
                             {"size", 1 << 20},
                             {"headers", {{"path", base64::encode(file.string())}}},
                             {"awayUrl", server.url("/outside.html")}},
                            120s);
    ASSERT_TRUE(away.is_object() && away.contains("ok")) << away << "\nthe program wrote:\n" << program.errors();
    EXPECT_EQ(away["ok"]["pending"], 0) << away;
    int settled = away["ok"]["answered"].get<int>();
    for (auto& [text, count] : away["ok"]["errors"].items()) {
        EXPECT_EQ(text, kPageLeft) << away;
        settled += count.get<int>();
    }
    EXPECT_EQ(settled, kCalls) << away;
    std::printf("%d calls with bodies across a return: %s\n", kCalls, away["ok"].dump().c_str());
    program.expect_calls_through_the_extension();
}

}  // namespace
}  // namespace ombrix::page_life_test
