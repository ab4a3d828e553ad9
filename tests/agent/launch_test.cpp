/*
 * Checks that start_detached cuts a program loose from its caller and reports one that can't
 * start. The first test starts a small script that writes down its process ID and then turns into
 * sleep, and reads the parent, session and open descriptors from /proc. This ties the tests to
 * Linux.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/agent/bridge/launch.hpp"
#include "support.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::agent::bridge {
namespace {

std::string read_file(const std::string& path) {
    // A file that can't be opened reads as empty text, which the waiting loops below rely on.
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Field `index` (from 1) of /proc/<pid>/stat, after the command name.
long stat_field(pid_t pid, int index) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself hold spaces or a parenthesis, so the
    // split starts after the last one. The first word left is field 3, which is why the loop
    // counts from 3.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= index; ++i) rest >> field;
    return std::stol(field);
}

TEST(StartDetached, RunsInItsOwnSessionWithOnlyNullStreams) {
    test::TempFolder folder;
    std::string script = folder.path() + "/program";
    std::string pid_file = folder.path() + "/pid";
    // The ID is written to a temporary name and then moved, so the test can't read a half-written
    // file. Through exec the process keeps that ID.
    std::ofstream(script) << "#!/bin/sh\necho $$ > " << pid_file << ".tmp\nmv " << pid_file << ".tmp " << pid_file
                          << "\nexec /bin/sleep 120\n";
    ::chmod(script.c_str(), 0700);
    ASSERT_TRUE(start_detached(script));

    // Both waits share this one deadline.
    auto deadline = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit;
    while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t pid = std::stoi(read_file(pid_file));
    // Wait until the shell has become sleep and sleeps, so the loader has closed what it opened and
    // the descriptors left are the ones the program was given.
    auto state = [&] {
        std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        // For empty text rfind gives npos, and adding 2 wraps to 1; size 0 isn't above that, so
        // the state is '?'.
        return stat.size() > stat.rfind(')') + 2 ? stat[stat.rfind(')') + 2] : '?';
    };
    while ((read_file("/proc/" + std::to_string(pid) + "/comm") != "sleep\n" || state() != 'S') &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    EXPECT_NE(stat_field(pid, 4), ::getpid());                 // not our child
    EXPECT_NE(stat_field(pid, 6), ::getsid(0));                // another session
    std::vector<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        descriptors.push_back(entry.path().filename());
        EXPECT_EQ(std::filesystem::read_symlink(entry.path()), "/dev/null") << entry.path();
    }
    std::sort(descriptors.begin(), descriptors.end());
    // An exact match shows that no other descriptor of the test leaked into the program.
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
    ::kill(pid, SIGKILL);
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
    auto started = start_detached("/nonexistent/program");
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "Couldn't open Divude: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ombrix::agent::bridge
