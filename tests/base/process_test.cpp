#include "base/process/process.hpp"

#include "base/os_error.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/limits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ombrix::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Command shell(std::string script, std::vector<std::string> args = {}) {
    Command command{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
    command.args.insert(command.args.end(), args.begin(), args.end());
    command.in = Stdio::Null;
    return command;
}

Output collect(Command command, std::optional<std::chrono::milliseconds> limit = 20s) {
    auto output = run_collect(std::move(command), limit);
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(Output{});
}

// The state letter of a process from /proc, or none when it no longer exists.
// A process that ends between the open and the read makes the read fail (ESRCH): that is "gone" too.
std::optional<char> process_state(pid_t pid) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (count <= 0) return std::nullopt;
    std::string text(buffer, std::size_t(count));
    auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
    return text[close + 2];
}

// A process that was killed is gone, or a zombie waiting for whoever adopted it; give the kernel a
// moment to finish delivering SIGKILL.
bool ended(pid_t pid) {
    return ombrix::testing::eventually([&] {
        auto state = process_state(pid);
        return !state || *state == 'Z' || *state == 'X';
    });
}

std::vector<pid_t> pids_in(const std::string& text) {
    std::vector<pid_t> pids;
    std::istringstream in(text);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
}

fs::path fresh_folder(const std::string& name) {
    fs::path folder = fs::temp_directory_path() / ("ombrix-process-test-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

TEST(Spawn, PassesEachArgumentUnchangedWithoutAShell) {
    Command command{.program = "printf", .args = {"%s|", "a b", "$HOME", ";", "\"q\"", "", "*"}};
    command.in = Stdio::Null;
    auto output = collect(command);
    EXPECT_EQ(output.out, "a b|$HOME|;|\"q\"||*|");
    EXPECT_TRUE(output.status.success());
}

TEST(Spawn, ReportsExitCodeOrSignal) {
    struct Case {
        const char* script;
        ExitStatus status;
    } cases[] = {
        {"exit 0", {0, std::nullopt}},
        {"exit 3", {3, std::nullopt}},
        {"kill -TERM $$", {std::nullopt, SIGTERM}},
        {"kill -KILL $$", {std::nullopt, SIGKILL}},
    };
    for (const auto& [script, status] : cases) {
        SCOPED_TRACE(script);
        EXPECT_EQ(collect(shell(script)).status, status);
    }
}

TEST(Spawn, RunsInTheGivenWorkingFolder) {
    fs::path folder = fresh_folder("cwd");
    Command command = shell("pwd -P");
    command.working_folder = folder;
    EXPECT_EQ(collect(command).out, fs::canonical(folder).string() + "\n");
    fs::remove_all(folder);
}

TEST(Spawn, BuildsTheEnvironmentFromTheHostsOrAnEmptyOne) {
    ::setenv("OMBRIX_TEST_INHERITED", "from host", 1);
    ::setenv("OMBRIX_TEST_REMOVED", "x", 1);

    Command inherit{.program = "/usr/bin/env"};
    inherit.environment.set("OMBRIX_TEST_ADDED", "a=b").unset("OMBRIX_TEST_REMOVED");
    auto inherited = collect(inherit).out;
    EXPECT_NE(inherited.find("\nOMBRIX_TEST_INHERITED=from host\n"), std::string::npos) << inherited;
    EXPECT_NE(inherited.find("\nOMBRIX_TEST_ADDED=a=b\n"), std::string::npos) << inherited;
    EXPECT_EQ(inherited.find("OMBRIX_TEST_REMOVED"), std::string::npos) << inherited;

    Command empty{.program = "/usr/bin/env"};
    empty.environment.clear().set("ONLY", "1").set("PATH", "").set("ONLY", "2");
    EXPECT_EQ(collect(empty).out, "ONLY=2\nPATH=\n");

    ::unsetenv("OMBRIX_TEST_INHERITED");
    ::unsetenv("OMBRIX_TEST_REMOVED");
}

TEST(Spawn, PassesNoDescriptorBeyondTheStandardThree) {
    // A descriptor the host opened without close-on-exec, as a careless library might.
    int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(::dup2(leaked, 77), 77);
    auto child = spawn(Command{.program = "cat", .in = Stdio::Pipe, .out = Stdio::Pipe});
    ::close(77);
    ::close(leaked);
    ASSERT_TRUE(child);
    // Once cat echoes a byte it is past loading its libraries and holds only what it was given.
    UniqueFd in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    char byte = 0;
    ASSERT_EQ(::write(in.get(), "x", 1), 1);
    ASSERT_EQ(::read(out.get(), &byte, 1), 1);
    std::vector<std::string> held;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd"))
        held.push_back(entry.path().filename().string());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"}));
}

TEST(Spawn, ConnectsStandardStreamsToNullInheritedOrPipes) {
    auto child = spawn(Command{.program = "cat", .in = Stdio::Pipe, .out = Stdio::Pipe, .err = Stdio::Null});
    ASSERT_TRUE(child) << child.error();
    UniqueFd in = child->take_stdin();
    UniqueFd out = child->take_stdout();
    EXPECT_FALSE(child->take_stderr());
    ASSERT_EQ(::write(in.get(), "hello", 5), 5);
    in.reset();
    char buffer[16] = {};
    EXPECT_EQ(::read(out.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer), "hello");
    EXPECT_EQ(child->wait().value(), (ExitStatus{0, std::nullopt}));

    // Standard input from the null device ends at once, so cat ends with nothing to say.
    auto from_null = collect(Command{.program = "cat", .in = Stdio::Null});
    EXPECT_EQ(from_null.out, "");
    EXPECT_TRUE(from_null.status.success());

    // A null output swallows what is written there.
    Command quiet = shell("echo lost; echo kept >&2");
    auto child2 = spawn([&] {
        quiet.out = Stdio::Null;
        quiet.err = Stdio::Pipe;
        return quiet;
    }());
    ASSERT_TRUE(child2);
    UniqueFd err = child2->take_stderr();
    EXPECT_EQ(::read(err.get(), buffer, sizeof buffer), 5);
    EXPECT_EQ(std::string(buffer, 5), "kept\n");
    EXPECT_TRUE(child2->wait()->success());
}

TEST(Spawn, StartsTheChildInTheRequestedGroupOrSession) {
    struct Case {
        Group group;
        bool leads_group;
        bool leads_session;
    } cases[] = {
        {Group::Inherit, false, false},
        {Group::NewGroup, true, false},
        {Group::NewSession, true, true},
    };
    for (auto [group, leads_group, leads_session] : cases) {
        Command command = shell("read -r line < /proc/$$/stat; echo $$ ${line##*) }");
        command.group = group;
        // "<pid> <state> <ppid> <pgrp> <session> ..."
        auto fields = pids_in([&] {
            std::string out = collect(command).out;
            auto space = out.find(' ', out.find(' ') + 1);
            return out.substr(0, out.find(' ')) + out.substr(space);
        }());
        ASSERT_GE(fields.size(), 4u);
        EXPECT_EQ(fields[2] == fields[0], leads_group);
        EXPECT_EQ(fields[3] == fields[0], leads_session);
        EXPECT_EQ(fields[2] == ::getpgrp(), !leads_group);
    }
}

TEST(RunCollect, ReadsLargeOutputsOnBothStreamsWithoutBlocking) {
    // Each stream gets far more than a pipe holds, written one after the other: reading only one of them
    // at a time would leave the child blocked on the other.
    auto output = collect(shell("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 700000 /dev/zero | tr '\\0' o"));
    EXPECT_EQ(output.err, std::string(1000000, 'e'));
    EXPECT_EQ(output.out, std::string(700000, 'o'));
    EXPECT_FALSE(output.timed_out);
    EXPECT_TRUE(output.status.success());
}

TEST(RunCollect, WaitsForAChildThatRunsOnAfterClosingItsOutputs) {
    for (std::optional<std::chrono::milliseconds> limit : {std::optional(20000ms), std::optional<std::chrono::milliseconds>()}) {
        auto output = collect(shell("echo early; exec >&- 2>&-; sleep 0.2; exit 4"), limit);
        EXPECT_EQ(output.out, "early\n");
        EXPECT_FALSE(output.timed_out);
        EXPECT_EQ(output.status, (ExitStatus{4, std::nullopt}));
    }
}

TEST(RunCollect, KillsTheWholeTreeWhenTheLimitPasses) {
    // A background child in the group, one in a job group of its own, and one in a new session.
    auto output = collect(shell("echo partial; sleep 30 & echo $!; set -m; sleep 30 & echo $!; "
                                "setsid sleep 30 & echo $!; wait"),
                          1s);
    EXPECT_TRUE(output.timed_out);
    EXPECT_EQ(output.status, (ExitStatus{std::nullopt, SIGKILL}));
    ASSERT_TRUE(output.out.starts_with("partial\n")) << output.out;
    auto pids = pids_in(output.out.substr(8));
    ASSERT_EQ(pids.size(), 3u) << output.out;
    for (pid_t pid : pids) {
        SCOPED_TRACE(pid);
        EXPECT_TRUE(ended(pid));
    }
}

// Starts a script whose first output line is the number of a process it started, and reads that line.
struct Reporting {
    std::optional<Child> child;
    UniqueFd out;
    pid_t pid = -1;
};

Reporting start_reporting_pid(std::string script, Group group = Group::NewGroup) {
    Command command = shell(std::move(script));
    command.group = group;
    command.out = Stdio::Pipe;
    auto child = spawn(command);
    EXPECT_TRUE(child) << child.error();
    if (!child) return {};
    Reporting started{.child = std::move(*child)};
    started.out = started.child->take_stdout();
    std::string line;
    char c;
    while (::read(started.out.get(), &c, 1) == 1 && c != '\n') line += c;
    started.pid = std::atoi(line.c_str());
    EXPECT_GT(started.pid, 0) << line;
    return started;
}

TEST(Child, TreeKillFromAnotherThreadEndsAWaitingChild) {
    auto [child, out, grandchild] = start_reporting_pid("sleep 30 & echo $!; wait");
    ASSERT_TRUE(child);

    ProcessTree tree = child->tree();
    std::jthread killer([tree] {
        std::this_thread::sleep_for(100ms);
        tree.kill();
    });
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->signal, SIGKILL);
    EXPECT_TRUE(ended(grandchild));
    // Once reaped, the handle has nothing left to signal, and using it is harmless.
    killer.join();
    tree.kill();
}

TEST(Child, TreeKillReachesDescendantsInEveryGroupSetting) {
    // With the host's own group the group cannot be signalled (the test itself would stop), so the
    // background child is found through its parent.
    for (Group group : {Group::Inherit, Group::NewGroup, Group::NewSession}) {
        SCOPED_TRACE(static_cast<int>(group));
        auto [child, out, background] = start_reporting_pid("sleep 30 & echo $!; wait", group);
        ASSERT_TRUE(child);
        child->kill_tree();
        EXPECT_EQ(child->wait()->signal, SIGKILL);
        EXPECT_TRUE(ended(background));
    }
}

TEST(Child, WaitForAnswersNoneWhileTheChildRuns) {
    auto child = spawn(shell("sleep 30"));
    ASSERT_TRUE(child);
    auto early = child->wait_for(50ms);
    ASSERT_TRUE(early);
    EXPECT_FALSE(early->has_value());
    child->kill_tree();
    auto late = child->wait_for(10s);
    ASSERT_TRUE(late && late->has_value());
    EXPECT_EQ((*late)->signal, SIGKILL);
}

TEST(Child, WaitExitedKeepsTheGroupReachableForTheTreeKill) {
    // The shell ends at once and leaves its background child behind in the group, adopted elsewhere.
    auto [child, out, sleeper] = start_reporting_pid("sleep 30 & echo $!");
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait_exited());
    // The shell has ended but is not reaped yet, so its group number cannot be handed out again.
    EXPECT_EQ(process_state(child->pid()), 'Z');
    auto sleeper_state = process_state(sleeper);
    ASSERT_TRUE(sleeper_state && *sleeper_state != 'Z');
    child->kill_tree();
    EXPECT_TRUE(ended(sleeper));
    EXPECT_EQ(child->wait()->code, 0);
}

TEST(Child, DestroyingAnUnwaitedChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto child = spawn(shell("sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_FALSE(process_state(pid).has_value());
}

TEST(SpawnDetached, StartsInItsOwnSessionAndLeavesNoZombie) {
    fs::path folder = fresh_folder("detached");
    fs::path report = folder / "report";
    Command command = shell("read -r line < /proc/$$/stat; echo $$ ${line##*) } > \"$1.part\"; mv \"$1.part\" \"$1\"",
                            {report.string()});
    command.out = Stdio::Null;
    command.err = Stdio::Null;
    auto pid = spawn_detached(command);
    ASSERT_TRUE(pid) << pid.error();

    std::string text;
    ombrix::testing::eventually([&] {
        std::ifstream in(report);
        std::getline(in, text);
        return !text.empty();
    });
    // "<pid> <state> <ppid> <pgrp> <session>"
    std::istringstream in(text);
    pid_t reported, parent, group, session;
    std::string state;
    ASSERT_TRUE(in >> reported >> state >> parent >> group >> session) << text;
    EXPECT_EQ(reported, *pid);
    EXPECT_EQ(session, *pid);
    EXPECT_NE(parent, ::getpid());
    // Neither the intermediate process nor the program is left for the host to reap.
    EXPECT_TRUE(ended(*pid));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    fs::remove_all(folder);
}

Command with_environment(std::string name, std::string value) {
    Command command{.program = "true"};
    command.environment.set(std::move(name), std::move(value));
    return command;
}

TEST(Spawn, BothStartsRefuseBadCommandsAndFailWithTheSystemText) {
    Command in_missing_folder = shell("exit 0");
    in_missing_folder.working_folder = "/nonexistent/folder";
    fs::path folder = fresh_folder("start-failures");
    std::ofstream(folder / "plain") << "exit 0\n";
    fs::permissions(folder / "plain", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(folder / "no-format") << "not a program\n";
    fs::permissions(folder / "no-format", fs::perms::owner_all);
    struct Case {
        const char* name;
        Command command;
        std::string text;
    } cases[] = {
        {"missing path", Command{.program = "/nonexistent/program"}, "No such file or directory (os error 2)"},
        {"not on PATH", Command{.program = "ombrix-no-such-program"}, "No such file or directory (os error 2)"},
        {"not executable", Command{.program = (folder / "plain").string()}, "Permission denied (os error 13)"},
        // Without a #! line the file is not run through a shell either.
        {"no known format", Command{.program = (folder / "no-format").string()}, "Exec format error (os error 8)"},
        {"missing folder", in_missing_folder, "No such file or directory (os error 2)"},
        // Texts a C string would cut short or misread are refused before anything starts.
        {"NUL in an argument", Command{.program = "true", .args = {"a", std::string("b\0c", 3)}},
         "Argument 2 holds a NUL character"},
        {"NUL in the program", Command{.program = std::string("tr\0ue", 5)},
         "The program name is empty or holds a NUL character"},
        {"empty program", Command{.program = ""}, "The program name is empty or holds a NUL character"},
        {"NUL in the folder", Command{.program = "true", .working_folder = std::string("/tmp\0/x", 7)},
         "The working folder holds a NUL character"},
        {"NUL in a value", with_environment("NAME", std::string("a\0b", 3)),
         "An environment variable holds a NUL character"},
        {"'=' in a name", with_environment("A=B", "c"), "Invalid environment variable name: \"A=B\""},
        {"empty name", with_environment("", "c"), "Invalid environment variable name: \"\""},
    };
    for (const auto& [name, command, text] : cases) {
        SCOPED_TRACE(name);
        auto attached = spawn(command);
        ASSERT_FALSE(attached);
        EXPECT_EQ(attached.error(), text);
        auto detached = spawn_detached(command);
        ASSERT_FALSE(detached);
        EXPECT_EQ(detached.error(), text);
        // A failed start leaves nothing to reap.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    }
    fs::remove_all(folder);
}

TEST(Supervised, FailsWithTheSystemTextWhenTheProgramOrItsSupervisorCannotStart) {
    struct Case {
        const char* name;
        std::string program;
        fs::path supervisor;
        std::string error;
    };
    const Case cases[] = {
        {"no such program", "/nonexistent/program", default_supervisor(), os_text(ENOENT)},
        {"no such supervisor", "/bin/true", "/nonexistent/supervisor", os_text(ENOENT)},
        {"a supervisor that ends without answering", "/bin/true", "/bin/true", "The supervisor didn't start the program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Command command{.program = c.program};
        command.in = Stdio::Null;
        auto child = spawn_supervised(command, c.supervisor);
        ASSERT_FALSE(child);
        EXPECT_EQ(child.error(), c.error);
    }
}

// A program that leaves a tree: a child in its session, and a daemon's double fork with setsid, which
// has neither the program for an ancestor nor its session. Each writes its process number.
constexpr const char* kEscapingTree =
    "sleep 600 & echo $! > inside.pid\n"
    "sh -c 'setsid sh -c \"echo \\$\\$ > escaped.pid; exec sleep 600\" &'\n"
    "echo $$ > program.pid\nexec sleep 600";

// A supervised run of kEscapingTree in a folder of its own, its processes known once each has written
// its number, and the supervisor found as the program's parent.
struct EscapingRun {
    EscapingRun() {
        Command command = shell(kEscapingTree);
        command.working_folder = folder;
        command.group = Group::NewSession;
        auto started = spawn_supervised(command, default_supervisor());
        EXPECT_TRUE(started) << started.error();
        if (!started) return;
        child.emplace(std::move(*started));
        const char* names[] = {"program.pid", "inside.pid", "escaped.pid"};
        for (const char* name : names) {
            ombrix::testing::eventually([&] {
                std::ifstream in(folder / name);
                auto pids = pids_in(std::string(std::istreambuf_iterator<char>(in), {}));
                if (pids.size() != 1) return false;
                tree.push_back(pids[0]);
                return true;
            });
        }
        EXPECT_EQ(tree.size(), 3u);
        if (!tree.empty()) supervisor = ombrix::testing::parent_of(tree[0]);
    }
    ~EscapingRun() {
        for (pid_t pid : tree)
            if (ombrix::testing::process_runs(pid)) ::kill(pid, SIGKILL);
        fs::remove_all(folder);
    }

    fs::path folder = fresh_folder("escaping");
    std::optional<SupervisedChild> child;
    // The program, its child in the session and the escaped one.
    std::vector<pid_t> tree;
    pid_t supervisor = 0;
};

// A supervisor killed from outside (as an out-of-memory kill does) is noticed at once; a stopped one
// is killed once it had its time to answer a kill. Either way the host ends the whole tree itself, and
// the run's end is the supervisor's.
TEST(Supervised, WithoutItsSupervisorTheTreeIsEndedByTheHost) {
    struct Case {
        const char* name;
        int signal;
        // Ends the tree, if anything is to; a waiter runs beside it.
        void (*end)(const ProcessTree&);
    };
    const Case cases[] = {
        {"killed", SIGKILL, nullptr},
        {"stopped, a kill begun and ended by the waiter", SIGSTOP, [](const ProcessTree& tree) { tree.begin_kill(); }},
        {"stopped, a kill that waits", SIGSTOP, [](const ProcessTree& tree) { tree.kill(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EscapingRun run;
        ASSERT_EQ(run.tree.size(), 3u);
        std::optional<Result<ExitStatus>> status;
        std::thread waiter([&] { status = run.child->wait(); });
        // The supervisor has handed over the escaped process, which it adopted when its parent ended.
        EXPECT_TRUE(ombrix::testing::eventually([&] { return ombrix::testing::holds_pidfd_of(::getpid(), run.tree[2]); }));

        ASSERT_EQ(::kill(run.supervisor, c.signal), 0);
        if (c.end) c.end(run.child->tree());
        waiter.join();
        ASSERT_TRUE(status && *status) << (status ? status->error() : "no answer");
        EXPECT_EQ(**status, (ExitStatus{std::nullopt, SIGKILL}));
        for (pid_t pid : run.tree) EXPECT_TRUE(ended(pid)) << pid;
        EXPECT_TRUE(run.child->wait_tree(-1));
    }
}

TEST(Supervised, ABegunKillNeverWaitsForTheSupervisor) {
    EscapingRun run;
    ASSERT_EQ(run.tree.size(), 3u);
    ASSERT_EQ(::kill(run.supervisor, SIGSTOP), 0);
    const auto before = std::chrono::steady_clock::now();
    run.child->tree().begin_kill();
    // The supervisor's time to answer is a second; the call itself only sends the request.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
    EXPECT_TRUE(ombrix::testing::process_runs(run.tree[2])) << "the tree was killed before the supervisor had its time";
    // Nobody waits on the run here: its end kills the tree.
    run.child.reset();
    for (pid_t pid : run.tree) EXPECT_TRUE(ended(pid)) << pid;
}

TEST(Supervised, WhatTheProgramLeftRunningEndsWithABegunKillWhileTheTreeIsWatched) {
    fs::path folder = fresh_folder("left");
    Command command = shell("sleep 600 & echo $! > left.pid; exit 0");
    command.working_folder = folder;
    auto child = spawn_supervised(command, default_supervisor());
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (ExitStatus{0, std::nullopt}));
    pid_t left = 0;
    ASSERT_TRUE(ombrix::testing::eventually([&] {
        std::ifstream in(folder / "left.pid");
        auto pids = pids_in(std::string(std::istreambuf_iterator<char>(in), {}));
        if (pids.size() == 1) left = pids[0];
        return left > 0;
    }));
    ASSERT_TRUE(ombrix::testing::process_runs(left));

    std::thread stopper([tree = child->tree()] { tree.begin_kill(); });
    EXPECT_TRUE(child->wait_tree(-1));
    stopper.join();
    EXPECT_TRUE(ended(left));
    fs::remove_all(folder);
}

TEST(SupervisedDeathTest, TheWholeTreeEndsWhenTheHostDies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child that plays the host runs this test anew; it finds the parent's folder in the environment.
    const char* given = std::getenv("OMBRIX_TEST_HOST_FOLDER");
    fs::path folder = given ? fs::path(given) : fresh_folder("host");
    ::setenv("OMBRIX_TEST_HOST_FOLDER", folder.c_str(), 1);
    EXPECT_EXIT(
        {
            // A daemon's double fork with setsid, beside the program itself.
            Command command = shell("sh -c 'setsid sh -c \"echo \\$\\$ > escaped.pid; exec sleep 600\" &'\n"
                                    "echo $$ > program.pid\nexec sleep 600");
            command.working_folder = folder;
            auto child = spawn_supervised(command, default_supervisor());
            if (!child) std::_Exit(1);
            auto written = [&](const char* name) {
                std::error_code error;
                auto size = fs::file_size(folder / name, error);
                return !error && size > 0;
            };
            ombrix::testing::eventually([&] { return written("escaped.pid") && written("program.pid"); });
            // Nothing of the host's own clean-up runs: the supervisor only sees its socket close.
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ::unsetenv("OMBRIX_TEST_HOST_FOLDER");
    auto read_pid = [&](const char* name) {
        std::ifstream in(folder / name);
        auto pids = pids_in(std::string(std::istreambuf_iterator<char>(in), {}));
        return pids.size() == 1 ? pids[0] : -1;
    };
    pid_t program = read_pid("program.pid"), escaped = read_pid("escaped.pid");
    ASSERT_GT(program, 0);
    ASSERT_GT(escaped, 0);
    EXPECT_TRUE(ended(program));
    EXPECT_TRUE(ended(escaped));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ombrix::process
