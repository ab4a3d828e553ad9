#include "base/process/open_files.hpp"

#include "base/process/process.hpp"
#include "tests/support/limits.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

namespace ombrix::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The soft and hard limit a shell started as a child sees, one a line.
constexpr const char* kLimits = "ulimit -Sn; ulimit -Hn";

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOneAndChildrenGetTheOldOneBack) {
    struct rlimit limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_max, rlim_t(200)) << "the hard limit leaves no room below it";
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 200;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    const std::string expected = "200\n" + (hard == RLIM_INFINITY ? std::string("unlimited") : std::to_string(hard)) + "\n";

    // Nothing was replaced in a fresh process; a repeated run of the test finds its first run's 200.
    static bool first_run = true;
    if (std::exchange(first_run, false)) {
        EXPECT_FALSE(replaced_open_file_limit());
    }
    auto raised = raise_open_file_limit();
    ASSERT_TRUE(raised);
    EXPECT_EQ(*raised, hard);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, hard);
    EXPECT_EQ(replaced_open_file_limit(), rlim_t(200));
    // Raising again changes nothing, and still remembers the first soft limit.
    EXPECT_EQ(raise_open_file_limit(), hard);
    EXPECT_EQ(replaced_open_file_limit(), rlim_t(200));

    // A child started the usual way, and one that is let go.
    Command command{.program = "/bin/sh", .args = {"-c", kLimits}};
    command.in = Stdio::Null;
    command.out = Stdio::Pipe;
    auto output = run_collect(command, 20s);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->out, expected);

    char folder[] = "/tmp/ombrix-limits-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const fs::path file = fs::path(folder) / "limits";
    Command detached{.program = "/bin/sh", .args = {"-c", std::string("(") + kLimits + ") > limits.part && mv limits.part limits"}};
    detached.working_folder = folder;
    detached.in = Stdio::Null;
    detached.out = Stdio::Null;
    ASSERT_TRUE(spawn_detached(detached));
    std::string seen;
    ombrix::testing::eventually([&] {
        std::ifstream in(file);
        seen.assign(std::istreambuf_iterator<char>(in), {});
        return !seen.empty();
    });
    EXPECT_EQ(seen, expected);

    // A supervised program, started by a supervisor that the program started.
    Command supervised{.program = "/bin/sh", .args = {"-c", std::string("(") + kLimits + ") > limits.part && mv limits.part supervised"}};
    supervised.working_folder = folder;
    supervised.in = Stdio::Null;
    auto child = spawn_supervised(supervised, default_supervisor());
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ExitStatus{0, std::nullopt}));
    std::ifstream in(fs::path(folder) / "supervised");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ombrix::process
