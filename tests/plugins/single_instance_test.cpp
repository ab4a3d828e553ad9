/*
 * Checks how a later launch passes its arguments and working folder to the instance already
 * running, from the byte form of a launch up to two real processes. The sockets live in temporary
 * folders, so the tests meet neither each other nor a running desktop. A start that finds no
 * instance yields the instance itself, and one that finds an instance hands its launch over and
 * yields null. The callback runs on the instance's side at its own time, so tests wait on an
 * atomic counter before reading what was delivered.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"
#include "framework/plugins/single_instance/single_instance.hpp"
#include "tests/support/temp_folder.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::plugins::single_instance {
namespace {

using testing::TempFolder;
using testing::write_text;
using namespace std::chrono_literals;

TEST(LaunchMessage, CarriesAnyBytesAndRefusesDamagedMessages) {
    // The explicit length of 6 is needed because the argument contains a zero byte, where a plain
    // literal would end. That byte, the non-UTF-8 \xe9 and the empty last argument must all
    // survive the round trip.
    Launch launch{{"/usr/bin/ombrix", std::string("caf\xe9\0x", 6), ""}, "/home/u/logs"};
    EXPECT_EQ(decode(encode(launch)), launch);
    auto bytes = encode(launch);
    // A message has to be used up exactly: one byte missing, one byte too many, nothing at all,
    // and four bytes with nothing behind them are each refused with their own reason.
    struct Case {
        std::string bytes;
        const char* error;
    } cases[] = {
        {bytes.substr(0, bytes.size() - 1), "truncated launch message"},
        {bytes + "x", "trailing bytes after the launch message"},
        {"", "truncated launch message"},
        {std::string("\xff\xff\xff\x7f", 4), "truncated launch message"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode(c.bytes).error(), c.error);
}

TEST(SingleInstance, ASecondStartHandsItsLaunchToTheFirst) {
    TempFolder folder;
    // The callback refers to these two, so they are declared before the instance and are destroyed
    // after it.
    std::atomic<int> calls{0};
    Launch seen;
    auto first = SingleInstance::start(folder.path(), {{"ombrix"}, "/"}, [&](Launch launch) {
        // The launch is stored before the counter is raised: once the test sees calls at 1, it may
        // read `seen` without a lock.
        seen = std::move(launch);
        ++calls;
    });
    // start answers in three ways: an error, a null pointer when the launch was handed over, or
    // the running instance. The first start must give the last.
    ASSERT_TRUE(first && *first) << (first ? "" : first.error());
    Launch second_launch{{"ombrix", "run.wpilog"}, "/home/u"};
    auto second = SingleInstance::start(folder.path(), second_launch, {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    // The running instance confirms only after decoding, and calls back right after; wait for it.
    for (int round = 0; round < 200 && calls == 0; ++round) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(seen, second_launch);
    // lstat looks at the entry itself and would not follow a link. The mask drops the file type
    // bits, leaving permissions that let just the owner connect.
    struct stat st {};
    ASSERT_EQ(::lstat((folder / kSocketName).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SingleInstance, AStaleSocketFileDoesNotKeepTheFirstInstanceFromListening) {
    TempFolder folder;
    // An ordinary file under the socket's name is enough: nobody answers behind it, and binding to
    // an existing name fails, so start has to clear it away first.
    write_text(folder / kSocketName, "left over");
    auto first = SingleInstance::start(folder.path(), {{"ombrix"}, "/"}, {});
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(hand_over(folder / kSocketName, {{"ombrix"}, "/"}));
    // This destroys the instance inside the result, which must take its socket file with it.
    first->reset();
    EXPECT_FALSE(std::filesystem::exists(folder / kSocketName));
}

TEST(SingleInstance, ALaunchFromAnotherUserIsDroppedUnread) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
    // Folder and socket are opened up to other users so that the peer can connect. The refusal
    // then has to come from the listener and not from file permissions.
    TempFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    std::atomic<int> calls{0};
    auto listener = Listener::create(folder / kSocketName, [&](Launch) { ++calls; });
    ASSERT_TRUE(listener);
    ::chmod((folder / kSocketName).c_str(), 0666);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it runs neither the destructors of the
    // copied objects, such as the temporary folder's, nor the rest of the tests. The group is
    // dropped first, since after setuid the right to change it is gone. Exit codes 10 and 11 mark
    // a failed set-up, 1 a confirmed launch and 0 the expected silence.
    if (child == 0) {
        // As nobody: connect, send a well-formed launch, and report whether it was confirmed.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (folder / kSocketName).c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
        // The message is complete and the writing side is closed after it, so a missing
        // confirmation cannot be due to the listener waiting for more bytes.
        auto bytes = encode({{"ombrix", "--evil"}, "/"});
        (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        char ack = 0;
        // A closed connection makes recv return 0 and a timeout makes poll return 0; both count as
        // not confirmed.
        bool confirmed = ::poll(&p, 1, 3000) > 0 && ::recv(fd, &ack, 1, 0) == 1;
        ::_exit(confirmed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(calls, 0);
}

// Peers of the same user that connect and stay silent hold the socket no longer than a short limit
// each, side by side: a real launch behind them is taken at once.
TEST(SingleInstance, SilentPeersDoNotDelayALaunch) {
    TempFolder folder;
    std::atomic<int> calls{0};
    auto first = SingleInstance::start(folder.path(), {{"ombrix"}, "/"}, [&](Launch) { ++calls; });
    ASSERT_TRUE(first && *first);
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, (folder / kSocketName).c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    // Gives the listener time to take the silent connections, so that they are really ahead of the
    // launch.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    auto handed = hand_over(folder / kSocketName, {{"ombrix", "run.wpilog"}, "/"});
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(handed) << handed.error();
    // Each silent peer is held up to two seconds: a launch served behind even one of them takes longer.
    EXPECT_LT(took, 2s) << "the launch waited for the silent peers";
    for (int round = 0; round < 200 && calls == 0; ++round) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(calls, 1);
    // A silent peer is let go once its limit has passed.
    pollfd p{silent[0], POLLIN, 0};
    // Five seconds leave room beyond the two-second limit. A close by the other side also makes
    // the socket readable, and recv returning 0 below shows that it was a close and not a
    // confirmation byte.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    char byte;
    EXPECT_EQ(::recv(silent[0], &byte, 1, 0), 0);
    for (int fd : silent) ::close(fd);
}

// Reads the child's standard output until it closes, at most ten seconds.
std::string read_until_closed(int fd) {
    std::string out;
    char buffer[1024];
    // A round that reads data returns early but still counts, so the 200 rounds cover waits and
    // reads together.
    for (int round = 0; round < 200; ++round) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        auto n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Two real processes: the first started runs as the instance, the second hands over and ends.
class TwoProcesses : public ::testing::Test {
protected:
    // Both processes get the same runtime folder through the environment, which is how the second
    // one finds the first.
    process::Command probe(std::vector<std::string> args, const std::filesystem::path& cwd) const {
        process::Command command{.program = SINGLE_INSTANCE_PROBE, .args = std::move(args), .working_folder = cwd};
        command.environment.set("OMBRIX_RUNTIME_DIR", m_runtime.path().string());
        return command;
    }

    // Starts the first process and waits for it to say that it listens.
    process::Child start_first() {
        auto command = probe({}, m_work.path());
        command.out = process::Stdio::Pipe;
        auto child = process::spawn(command);
        EXPECT_TRUE(child) << child.error();
        // Moved into the fixture, so the pipe can still be read by the test after the child object
        // has been handed back.
        m_out = child->take_stdout();
        std::string line;
        char c;
        // Reads one byte at a time so that nothing after "primary\n" is taken from the pipe; the
        // rest is left for read_until_closed.
        for (int round = 0; round < 200 && line != "primary\n"; ++round) {
            pollfd p{m_out.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::read(m_out.get(), &c, 1) == 1) line += c;
        }
        // EXPECT and not ASSERT, because ASSERT works only in functions that return void.
        EXPECT_EQ(line, "primary\n");
        return std::move(*child);
    }

    // The second launch gets a folder of its own, so the reported working folder cannot be
    // mistaken for that of the first process.
    TempFolder m_runtime, m_work, m_second_cwd;
    UniqueFd m_out;
};

TEST_F(TwoProcesses, ADeepLinkOnASecondLaunchReachesTheFirstAsANewUrlEvent) {
    auto first = start_first();
    auto second = process::run_collect(probe({"ombrix://logs/2024/run?x=1"}, m_second_cwd.path()), ombrix::testing::kWorkLimit);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code, 0);
    EXPECT_EQ(second->out, "handed over\n");

    // The first process ends after one hand-over, which closes the pipe and ends this read; its
    // exit code is collected afterwards.
    auto out = read_until_closed(m_out.get());
    auto status = first.wait_for(ombrix::testing::kWorkLimit);
    ASSERT_TRUE(status && *status);
    EXPECT_EQ((*status)->code, 0);
    // The launch carries the whole argument list, beginning with the program's path. The URL stays
    // in it even though it was also reported as an event.
    nlohmann::json args = {SINGLE_INSTANCE_PROBE, "ombrix://logs/2024/run?x=1"};
    EXPECT_EQ(out, R"(event deep-link://new-url ["ombrix://logs/2024/run?x=1"])"
                   "\nargs " + args.dump() + "\ncwd " + m_second_cwd.path().string() + "\n");
}

TEST_F(TwoProcesses, AFileOnASecondLaunchArrivesWithTheLaunchsWorkingFolderAndNoEvent) {
    auto first = start_first();
    auto second = process::run_collect(probe({"run.wpilog"}, m_second_cwd.path()), ombrix::testing::kWorkLimit);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status.code, 0);

    auto out = read_until_closed(m_out.get());
    ASSERT_TRUE(first.wait_for(ombrix::testing::kWorkLimit));
    nlohmann::json args = {SINGLE_INSTANCE_PROBE, "run.wpilog"};
    // The output starts directly with the arguments, so no event line was printed. The name is
    // relative and has meaning only together with the second launch's folder.
    EXPECT_EQ(out, "args " + args.dump() + "\ncwd " + m_second_cwd.path().string() + "\n");
}

}  // namespace
}  // namespace ombrix::plugins::single_instance
