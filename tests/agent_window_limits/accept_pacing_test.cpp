// A window's server whose accepts keep failing (the process is out of descriptors) retries at a slow
// pace instead of spinning a runtime thread, and serves the waiting client once descriptors are back.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "framework/plugins/single_instance/single_instance.hpp"
#include "framework/side_channel.hpp"
#include "tests/agent_window/support.hpp"

namespace {

// The times of the accept attempts while a test watches them. The array bounds what is kept; a spin
// shows as a full array.
std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_attempts{0};
std::array<std::chrono::steady_clock::time_point, 4096> g_attempt_times;

}  // namespace

// This test program's own accept4: it notes when the server tries, then makes the real system call.
// It stands before the C library's in symbol lookup, so the server calls it unchanged.
extern "C" int accept4(int fd, sockaddr* __restrict address, socklen_t* __restrict size, int flags) {
    if (g_watching.load()) {
        const std::size_t at = g_attempts.fetch_add(1);
        if (at < g_attempt_times.size()) g_attempt_times[at] = std::chrono::steady_clock::now();
    }
    return static_cast<int>(::syscall(SYS_accept4, fd, address, size, flags));
}

namespace ombrix::agent::window::testing {
namespace {

using AcceptPacing = AgentWindowFixture;

TEST_F(AcceptPacing, AnAcceptThatKeepsFailingIsRetriedAboutEveryHundredMillisecondsAndRecovers) {
    auto page = listen("main");
    page->answer_with(info_page);
    const fs::path path = socket_of("main");
    constexpr std::string_view kInfo = R"({"jsonrpc":"2.0","id":1,"method":"info"})" "\n";
    // One exchange first, so that the server runs before the descriptors run out. The connection
    // stays open: closing it would free a descriptor below the limit for the server to take.
    RawClient first(path);
    first.write(kInfo);
    ASSERT_NE(first.read_line().find("\"result\""), std::string::npos);

    // The client's descriptor is made first; then the limit is lowered to the lowest free descriptor
    // number, so that no further descriptor can be made in this process, the server's accept included.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    const int lowest_free = ::dup(client);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ASSERT_LT(::dup(client), 0);
    EXPECT_EQ(errno, EMFILE);

    g_watching = true;
    const auto start = std::chrono::steady_clock::now();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(700ms);
    const std::size_t attempts = g_attempts.load();
    const auto watched = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    g_watching = false;
    ASSERT_EQ(connected, 0) << std::strerror(errno);

    // At one try per pause of 100 ms, 700 ms hold about seven; a spin would fill the array.
    const auto most = static_cast<std::size_t>(watched / 90ms) + 1;
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, most);
    for (std::size_t i = 1; i < std::min(attempts, g_attempt_times.size()); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(g_attempt_times[i] - g_attempt_times[i - 1], 95ms);
    }

    // With descriptors back, the next try takes the waiting client, which is then served.
    ASSERT_EQ(::send(client, kInfo.data(), kInfo.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kInfo.size()));
    pollfd readable{client, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 5000), 1);
    char answer[512] = {};
    ASSERT_GT(::recv(client, answer, sizeof answer - 1, 0), 0);
    EXPECT_TRUE(std::string_view(answer).starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"apiVersion":2,)"))
        << answer;
    ::close(client);
}

}  // namespace

namespace {

// Connects `client` to the address with no descriptor left to the process, watches the listener's
// accept attempts for 700 ms, then gives the descriptors back. Answers how many attempts it saw.
std::size_t watch_failing_accepts(int client, const sockaddr* address, socklen_t size) {
    const int lowest_free = ::dup(client);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit saved{};
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    g_attempts = 0;
    g_watching = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(::connect(client, address, size), 0) << std::strerror(errno);
    std::this_thread::sleep_for(700ms);
    const std::size_t attempts = g_attempts.load();
    const auto watched = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    g_watching = false;
    const auto most = static_cast<std::size_t>(watched / 90ms) + 1;
    EXPECT_GE(attempts, 2u);
    EXPECT_LE(attempts, most) << "the listener retries a failing accept without a pause";
    for (std::size_t i = 1; i < std::min(attempts, g_attempt_times.size()); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(g_attempt_times[i] - g_attempt_times[i - 1], 95ms);
    }
    return attempts;
}

bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace

TEST(ListenerAcceptPacing, TheSingleInstanceListenerPausesAfterAFailedAcceptAndRecovers) {
    RuntimeFolder folder;
    std::atomic<int> launches{0};
    const fs::path path = folder.path() / plugins::single_instance::kSocketName;
    auto listener = plugins::single_instance::Listener::create(path, [&](plugins::single_instance::Launch) { ++launches; });
    ASSERT_TRUE(listener) << listener.error();
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    watch_failing_accepts(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // With descriptors back, the waiting launch is taken.
    auto message = plugins::single_instance::encode({{"ombrix"}, "/"});
    ASSERT_EQ(::send(client, message.data(), message.size(), MSG_NOSIGNAL), static_cast<ssize_t>(message.size()));
    ::shutdown(client, SHUT_WR);
    ASSERT_TRUE(readable_within(client, 5000));
    char ack = 0;
    EXPECT_EQ(::recv(client, &ack, 1, 0), 1);
    ::close(client);
}

TEST(ListenerAcceptPacing, TheSideChannelPausesAfterAFailedAcceptAndRecovers) {
    auto channel = framework::SideChannel::create("ombrix://localhost");
    ASSERT_TRUE(channel) << channel.error();
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((*channel)->port());
    watch_failing_accepts(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    constexpr std::string_view kRequest = "GET /unknown HTTP/1.1\r\nOrigin: ombrix://localhost\r\n\r\n";
    ASSERT_EQ(::send(client, kRequest.data(), kRequest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kRequest.size()));
    ASSERT_TRUE(readable_within(client, 5000));
    char answer[64] = {};
    ASSERT_GT(::recv(client, answer, sizeof answer - 1, 0), 0);
    EXPECT_TRUE(std::string_view(answer).starts_with("HTTP/1.1 404")) << answer;
    ::close(client);
}

}  // namespace ombrix::agent::window::testing
