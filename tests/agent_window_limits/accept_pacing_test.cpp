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

#include <gtest/gtest.h>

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
}  // namespace ombrix::agent::window::testing
