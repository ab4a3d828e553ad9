// Descriptors that libraries open for themselves are made close-on-exec, so that no child the web
// engine starts keeps one: the snapshot that finds them, and libcurl's connections and socket pairs.

#include "base/process/descriptors.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/http/curl_descriptors.hpp"
#include "base/http/http.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/limits.hpp"

namespace ombrix {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpServer;

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptors of this process that a child it started by exec would inherit.
std::set<int> inheritable_descriptors() {
    std::set<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        if (fd > 2 && ::fcntl(fd, F_GETFD) >= 0 && !close_on_exec(fd)) found.insert(fd);
    }
    return found;
}

// Sends the head and the start of a body, then holds the connection until `release` is set (or the
// server stops, or ten seconds pass), and sends the rest.
class HoldingServer {
public:
    HoldingServer()
        : m_server([this](const testing::HttpRequestSeen&, HttpServer& server, int fd) {
              HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabc");
              m_holding = true;
              ombrix::testing::eventually([&] { return m_release || server.stopping(); });
              HttpServer::send_all(fd, "def");
          }) {}
    ~HoldingServer() { m_release = true; }

    std::string url() const { return m_server.url("/held"); }
    std::uint16_t port() const { return m_server.port(); }
    bool wait_until_holding() {
        return ombrix::testing::eventually([&] { return m_holding.load(); });
    }
    void release() { m_release = true; }

private:
    std::atomic<bool> m_holding{false};
    std::atomic<bool> m_release{false};
    HttpServer m_server;
};

TEST(DescriptorSnapshot, MarksWhatWasOpenedSinceAndLeavesWhatWasOpenBefore) {
    int older[2], newer[2], pipe_ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, older), 0);
    auto snapshot = process::DescriptorSnapshot::take();
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, newer), 0);
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // A number that was open at the snapshot now names something else, without the flag.
    ASSERT_EQ(::dup2(pipe_ends[0], older[1]), older[1]);

    snapshot.close_on_exec_since();
    EXPECT_FALSE(close_on_exec(older[0]));
    EXPECT_TRUE(close_on_exec(older[1]));
    for (int fd : {newer[0], newer[1], pipe_ends[0], pipe_ends[1]}) EXPECT_TRUE(close_on_exec(fd)) << fd;
    for (int fd : {older[0], older[1], newer[0], newer[1], pipe_ends[0], pipe_ends[1]}) ::close(fd);
}

// The engine's own descriptors (libcurl's wake-up pair among them) and a transfer's connection, while
// the body is still coming.
TEST(CurlDescriptors, TheEngineAndATransferInFlightHoldNothingAChildWouldInherit) {
    const auto before = inheritable_descriptors();
    HoldingServer server;
    std::optional<std::set<int>> during;
    {
        http::Engine engine;
        asio::io_context io;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // A named local: GCC 12 mishandles temporaries with owning members in co_await.
                http::Request request{.url = server.url(), .proxy = http::Proxy::None};
                auto response = co_await engine.get(std::move(request));
                if (!response) co_return;
                // The head is here and the connection waits for the rest of the body.
                during = inheritable_descriptors();
                server.release();
                while (auto chunk = co_await response->next())
                    if (!*chunk) break;
            },
            asio::detached);
        io.run_for(ombrix::testing::kWorkLimit);
    }
    ASSERT_TRUE(during) << "the request did not get its head";
    EXPECT_EQ(*during, before);
}

// A blocking transfer, as the page's HTTP plugin makes them, on a multi handle of its own. The host
// name is one libcurl is told beforehand, so that no lookup runs and the connection gets its flag from
// the open-socket callback alone.
TEST(CurlDescriptors, ABlockingTransferHoldsNothingAChildWouldInheritAndEndsAsSent) {
    const auto before = inheritable_descriptors();
    HoldingServer server;
    std::string body;
    std::optional<CURLcode> code;
    std::thread transfer([&] {
        CURL* easy = curl_easy_init();
        const std::string port = std::to_string(server.port());
        const std::string url = "http://camera.test:" + port + "/held";
        curl_slist* known = curl_slist_append(nullptr, ("camera.test:" + port + ":127.0.0.1").c_str());
        curl_easy_setopt(easy, CURLOPT_RESOLVE, known);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_PROXY, "");
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
            static_cast<std::string*>(out)->append(data, size * count);
            return size * count;
        });
        code = http::perform_easy(easy);
        curl_easy_cleanup(easy);
        curl_slist_free_all(known);
    });
    ASSERT_TRUE(server.wait_until_holding());
    // The request is in flight; libcurl has its multi handle and the connection.
    const auto during = inheritable_descriptors();
    server.release();
    transfer.join();
    EXPECT_EQ(during, before);
    EXPECT_EQ(code, CURLE_OK);
    EXPECT_EQ(body, "abcdef");
}

}  // namespace
}  // namespace ombrix
