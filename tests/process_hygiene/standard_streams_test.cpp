// The program's own standard descriptors, through the real program: started with descriptors 0 to 2
// closed, as some launchers start programs, and with its standard error on a full disk. Either way the
// end of a window's web process, which the program reports on standard error, costs nothing: the page
// comes back and answers, and a signal ends the program at once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "tests/process_hygiene/support.hpp"

namespace ombrix::hygiene_test {
namespace {

// What the descriptor of the process names, as /proc shows it.
std::string names(pid_t pid, int fd) {
    std::error_code error;
    auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    return error ? "(closed)" : target.string();
}

// Kills the web processes of the program and waits until its page answers again; then ends the program
// with SIGTERM, which must end it within 5 s.
void survives_a_web_process_crash_and_ends_on_sigterm(DrivenProgram& driven) {
    const pid_t pid = driven.program.pid();
    auto killed = testing::web_processes(pid);
    ASSERT_FALSE(killed.empty()) << "no web process";
    for (pid_t web : killed) ::kill(web, SIGKILL);
    for (pid_t web : killed) EXPECT_TRUE(wait_until([&] { return !testing::process_runs(web); }));

    // The page comes back and listens again on the same socket.
    const fs::path regular = driven.sandbox.path("work/robot.wpilog");
    std::ofstream(regular) << "WPILOG";
    json answer;
    ASSERT_TRUE(wait_until([&] {
        if (!testing::process_runs(pid)) return true;
        auto sockets = agent_sockets(driven.agents());
        if (sockets.empty()) return false;
        Driver driver(sockets.front());
        answer = driver.connected() ? driver.run("read_file", {{"path", regular.string()}}) : json();
        return answer.contains("ok");
    }));
    ASSERT_TRUE(testing::process_runs(pid)) << "the program ended with its web process";
    EXPECT_EQ(answer, json({{"ok", {{"bytes", 6}}}}));

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const auto sent = std::chrono::steady_clock::now();
    auto ended = driven.program.wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended) << "the program still runs 5 s after SIGTERM";
    EXPECT_EQ(ended->code, 128 + SIGTERM);
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count()
              << " ms after SIGTERM\n";
}

TEST(StandardStreams, ClosedDescriptorsAreTakenByDevNullBeforeTheProgramOpensAnything) {
    DrivenProgram driven("tmp", [](const Sandbox&, process::Command command) {
        std::vector<std::string> args{"-c", "exec \"$0\" \"$@\" <&- >&- 2>&-", command.program};
        args.insert(args.end(), command.args.begin(), command.args.end());
        command.args = std::move(args);
        command.program = "/bin/sh";
        return command;
    });
    ASSERT_TRUE(driven.main) << "the main window's page did not listen";
    for (int fd = 0; fd <= 2; ++fd) EXPECT_EQ(names(driven.program.pid(), fd), "/dev/null") << "descriptor " << fd;
    survives_a_web_process_crash_and_ends_on_sigterm(driven);
}

TEST(StandardStreams, AStandardErrorOnAFullDiskCostsNothing) {
    if (auto refused = tmpfs_refused()) GTEST_SKIP() << "a tmpfs can't be mounted in a mount namespace here: " << *refused;
    DrivenProgram driven("tmp", [](const Sandbox& sandbox, process::Command command) {
        fs::create_directories(sandbox.path("full"));
        command.environment.set("FULL", sandbox.path("full"));
        return in_own_mounts(std::move(command),
                             "mount -t tmpfs -o size=64k ombrix-test-full \"$FULL\" && : > \"$FULL/errors\" && "
                             "{ dd if=/dev/zero of=\"$FULL/.filler\" bs=4k 2>/dev/null; true; } && exec 2>>\"$FULL/errors\"");
    });
    ASSERT_TRUE(driven.main) << "the main window's page did not listen";
    EXPECT_EQ(names(driven.program.pid(), 2), driven.sandbox.path("full/errors").string());
    survives_a_web_process_crash_and_ends_on_sigterm(driven);
}

}  // namespace
}  // namespace ombrix::hygiene_test
