/*
 * Runs simulations for real, with shell scripts in place of the Gradle wrapper, and checks the
 * events, the files and the processes they leave. A test writes a build file and a wrapper script,
 * starts a run, and then waits for two events, the start and the exit report, whose JSON is
 * compared whole. The scripts drop small files such as process ids, and tests wait for those files
 * before they stop or kill anything, so that no step races the script. All runs of a test share
 * one recorded event list, so tests with several runs count two events for each finished run to
 * find the next one. The fixture's simulator state is torn down before the app and the environment
 * it uses.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>

#include "src/simulator/simulator.hpp"
#include "support.hpp"
#include "tests/support/limits.hpp"

namespace {

using namespace ombrix::simulator;
using namespace simulator_test;
using namespace std::chrono_literals;

// The line that the WebSocket change appends to a build file. A file that already has it needs no
// such change.
const std::string kWs = "wpi.sim.addWebsocketsServer().defaultEnabled = true";

// Builds the exact text of an exit report. The output is passed as finished JSON, and the path is
// inserted without escaping, so it must hold no quotes or backslashes.
std::string exited(const std::string& path, bool stopped, bool success, const std::string& output) {
    return "{\"path\":\"" + path + "\",\"stopped\":" + (stopped ? "true" : "false") +
           ",\"success\":" + (success ? "true" : "false") + ",\"output\":" + output + "}";
}

class Simulation : public testing::Test {
protected:
    Simulation() {
        stdfs::create_directories(project);
        write_text(project / "build.gradle", ready_build_gradle());
        reset_state();
    }

    void reset_state(std::string shell = "/bin/sh") {
        // The old simulator is destroyed first, which ends its run and threads before a new one
        // takes its place.
        state.reset();
        LaunchSettings settings;
        settings.shell = std::move(shell);
        // The map is read at the time of the lookup, so a test can fill it after the state was
        // built. A name that isn't in the map counts as unset, whatever the host has.
        settings.environment = [this](const std::string& name) -> std::optional<std::string> {
            auto it = environment.find(name);
            if (it == environment.end()) return std::nullopt;
            return it->second;
        };
        state = std::make_unique<Simulator>(std::move(settings));
    }

    // The defaults suit the fixture's build file: the root project with no changes to confirm. Any
    // other file needs the exact list that a scan of it gives.
    ombrix::Status start(const std::optional<std::string>& module = std::nullopt,
                         const std::vector<std::string>& changes = {}) {
        return start_simulation(app, *state, path, module, changes);
    }

    // The exit report of the run that was started last, after its start event.
    std::string wait_for_exit(std::size_t events_before = 0) {
        // The argument is the number of events from earlier runs. For a third run it is 4, so the
        // start is expected at index 4 and the report at index 5.
        auto events = app.wait_for(events_before + 2);
        // Returning a text that equals no report makes the caller's comparison fail, where
        // indexing would read past the end of the list.
        if (events.size() < events_before + 2) return "(no exit event)";
        EXPECT_EQ(events[events_before].event, "simulator-started");
        EXPECT_EQ(events[events_before + 1].event, "simulator-exited");
        return events[events_before + 1].payload;
    }

    TempDir dir;
    stdfs::path project = dir.path() / "project";
    // The path as the page sends it, trailing separator included.
    std::string path = project.string() + "/";
    // The simulator's lookup function reads this map, so it too has to be declared before the
    // state.
    std::map<std::string, std::string> environment;
    // Declared before the state, so that it outlives the state's threads.
    RecordingApp app;
    std::unique_ptr<Simulator> state;
};

TEST_F(Simulation, AStartAnnouncesThePathThenReportsTheEndWithItsLastLines) {
    write_fake_gradlew(project, "echo building\necho \"done \\\"ok\\\"\"\nexit 0");
    auto jdk = dir.path() / "public" / "wpilib" / "2026" / "jdk";
    stdfs::create_directories(jdk);
    environment["PUBLIC"] = (dir.path() / "public").string();

    auto targets = find_simulation_targets(path);
    ASSERT_TRUE(targets) << targets.error();
    ASSERT_EQ(targets->size(), 1u);
    auto started = start(std::nullopt, {});
    ASSERT_TRUE(started) << started.error();

    EXPECT_EQ(wait_for_exit(), exited(path, false, true, R"(["building","done \"ok\""])"));
    EXPECT_EQ(app.events()[0].payload, "\"" + path + "\"");
    EXPECT_EQ(read_text(project / "gradlew-args"), "simulateJava\n");
    // The script's folder file ends in a line feed, which substr cuts off. The expected side is
    // canonical because the temporary folder may itself be reached through a link.
    EXPECT_EQ(stdfs::path(read_text(project / "gradlew-folder").substr(0, read_text(project / "gradlew-folder").size() - 1)),
              stdfs::canonical(project));
    EXPECT_EQ(read_text(project / "gradlew-java-home"), jdk.string());
    // Nothing was changed, so nothing was written.
    EXPECT_EQ(read_text(project / "build.gradle"), ready_build_gradle());
    // Checked without waiting: by the time the exit event can be seen, the run must no longer
    // count as running.
    EXPECT_EQ(simulator_running(*state), std::nullopt);
}

TEST_F(Simulation, JavaHomeIsTheFirstRoboticsJdkThatExistsElseTheHostsOwn) {
    const char* own = std::getenv("JAVA_HOME");
    // The word "unset" has to match what the fake wrapper writes when JAVA_HOME is missing, so the
    // test works on hosts with and without a JDK.
    std::string inherited = own ? own : "unset";
    auto public_jdk = dir.path() / "public" / "wpilib" / "2026" / "jdk";
    auto home_jdk = dir.path() / "home" / "wpilib" / "2026" / "jdk";
    struct Case {
        const char* name;
        bool public_set, public_exists, home_set, home_exists, has_year;
        std::string expected;
    };
    // PUBLIC is tried before HOME, and a folder counts only if it exists. In the last case both
    // JDK folders exist, but the build file has no version to take the year 2026 from, so the
    // host's value stays.
    const Case cases[] = {
        {"public", true, true, true, true, true, public_jdk.string()},
        {"home when public has none", true, false, true, true, true, home_jdk.string()},
        {"home when public is unset", false, false, true, true, true, home_jdk.string()},
        {"neither exists", true, false, true, false, true, inherited},
        {"no year", true, true, true, true, false, inherited},
    };
    write_fake_gradlew(project, "exit 0");
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folders left by the previous case would otherwise be found again and hide a wrong
        // choice.
        stdfs::remove_all(dir.path() / "public");
        stdfs::remove_all(dir.path() / "home");
        environment.clear();
        if (c.public_set) environment["PUBLIC"] = (dir.path() / "public").string();
        if (c.home_set) environment["HOME"] = (dir.path() / "home").string();
        if (c.public_exists) stdfs::create_directories(public_jdk);
        if (c.home_exists) stdfs::create_directories(home_jdk);
        // The file without a version still has the server line, so it needs no changes and the
        // start with an empty list is accepted.
        write_text(project / "build.gradle", c.has_year ? ready_build_gradle() : "apply plugin: 'edu.wpi.first.GradleRIO'\n" + kWs + "\n");
        ASSERT_TRUE(start());
        wait_for_exit(events);
        events += 2;
        EXPECT_EQ(read_text(project / "gradlew-java-home"), c.expected);
    }
}

TEST_F(Simulation, StopKillsTheWholeTreeAndTheEndIsReportedAsStopped) {
    // The line is printed before the file the test waits for is written, so the stop can't come first.
    write_fake_gradlew(project, "sleep 60 &\necho started\necho $! > grandchild.pid\nwait");
    ASSERT_TRUE(start());
    auto grandchild = wait_for_file(project / "grandchild.pid");
    ASSERT_TRUE(grandchild);
    // The id is that of the background sleep, a child of the wrapper script, so its end shows that
    // the kill reached below the wrapper itself.
    pid_t pid = std::stoi(*grandchild);
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(simulator_running(*state), path);

    stop_simulator(*state);
    // A second stop right after the first must neither fail nor add a report. The count of two
    // events at the end covers this.
    stop_simulator(*state);
    EXPECT_EQ(wait_for_exit(), exited(path, true, false, R"(["started"])"));
    EXPECT_TRUE(ends_within(pid)) << "the grandchild survived the stop";
    EXPECT_EQ(simulator_running(*state), std::nullopt);
    // With nothing running a stop does nothing.
    stop_simulator(*state);
    EXPECT_EQ(app.events().size(), 2u);
}

TEST_F(Simulation, TheExitKillEndsTheTreeWithoutMarkingTheRunStopped) {
    write_fake_gradlew(project, "sleep 60 &\necho $! > grandchild.pid\nwait");
    ASSERT_TRUE(start());
    auto grandchild = wait_for_file(project / "grandchild.pid");
    ASSERT_TRUE(grandchild);
    kill_running_simulation(*state);
    // The run was killed, so it is unsuccessful, but stopped stays false because that flag belongs
    // to stop_simulator. The script prints nothing, hence the empty output.
    EXPECT_EQ(wait_for_exit(), exited(path, false, false, "[]"));
    EXPECT_TRUE(ends_within(std::stoi(*grandchild)));
}

TEST_F(Simulation, ADescendantThatLeftTheSessionIsEndedByTheStopAndByTheExitKill) {
    // A daemon's double fork: the process that started it ends at once, and it calls setsid, so it
    // has neither the wrapper for an ancestor nor its session. It keeps the output pipes open.
    write_fake_gradlew(project,
                       "sh -c 'setsid sh -c \"echo \\$\\$ > escaped.pid; exec sleep 600\" &'\n"
                       "while [ ! -s escaped.pid ]; do sleep 0.01; done\n"
                       "echo started\necho > ready\nexec sleep 600");
    struct Case {
        const char* name;
        // Both ways of ending a run have the same signature, so the cases differ only in the
        // function called and in the stopped flag they should report.
        void (*end)(Simulator&);
        bool stopped;
    };
    const Case cases[] = {{"stop", stop_simulator, true}, {"exit kill", kill_running_simulation, false}};
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Files from the previous case would satisfy the waits at once and hand over the id of a
        // process that is already gone.
        stdfs::remove(project / "escaped.pid");
        stdfs::remove(project / "ready");
        ASSERT_TRUE(start());
        // The wrapper writes this file only after escaped.pid has content and the line "started"
        // is printed. The id stays valid because the escaped shell replaces itself with sleep
        // through exec, which keeps its process id.
        ASSERT_TRUE(wait_for_file(project / "ready"));
        auto escaped = wait_for_file(project / "escaped.pid");
        ASSERT_TRUE(escaped);
        pid_t pid = std::stoi(*escaped);
        ASSERT_TRUE(process_alive(pid));
        c.end(*state);
        EXPECT_TRUE(ends_within(pid, ombrix::testing::kWorkLimit)) << "the descendant outside the session survived";
        EXPECT_EQ(wait_for_exit(events), exited(path, c.stopped, false, R"(["started"])"));
        events += 2;
    }
}

TEST_F(Simulation, ASupervisorThatDiesOrStopsDuringARunLeavesNothingOfTheTree) {
    struct Case {
        const char* name;
        int signal;
        bool stop;
        // What the end reports: a stopped supervisor is killed by the stop, a killed one ends the run.
        bool stopped;
    };
    // SIGKILL ends the supervisor, and the run must then end without a stop. SIGSTOP only freezes
    // it, so the run goes on until stop_simulator is called and the report says stopped.
    const Case cases[] = {{"killed", SIGKILL, false, false}, {"stopped", SIGSTOP, true, true}};
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stdfs::remove(project / "pids");
        stdfs::remove(project / "supervisor.pid");
        write_fake_gradlew(project, kEscapingWrapper);
        ASSERT_TRUE(start());
        auto supervisor = wait_for_file(project / "supervisor.pid");
        ASSERT_TRUE(supervisor);
        auto tree = read_pids(project / "pids");
        // The wrapper lists three processes, and the one at index 1 is the escaped one. The signal
        // must wait until this test process holds a pidfd for it, since from then on its end no
        // longer depends on the supervisor.
        ASSERT_EQ(tree.size(), 3u);
        // The supervisor has handed the escaped process over, once it adopted it.
        EXPECT_TRUE(ombrix::testing::eventually([&] { return ombrix::testing::holds_pidfd_of(::getpid(), tree[1]); }));

        ASSERT_EQ(::kill(std::stoi(*supervisor), c.signal), 0);
        if (c.stop) {
            // A frozen supervisor can't react to any request, so a stop that waited for it would
            // go past this bound.
            const auto before = std::chrono::steady_clock::now();
            stop_simulator(*state);
            EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "the stop waited for the supervisor";
        }
        EXPECT_EQ(wait_for_exit(events), exited(path, c.stopped, false, R"(["started"])"));
        events += 2;
        for (pid_t pid : tree) EXPECT_TRUE(ends_within(pid, ombrix::testing::kWorkLimit)) << pid;
        EXPECT_TRUE(ends_within(std::stoi(*supervisor), ombrix::testing::kWorkLimit));
        EXPECT_EQ(simulator_running(*state), std::nullopt);
        // A stop after the end must add no event, as one more would shift the index at which the
        // next case looks for its start.
        stop_simulator(*state);
    }
}

TEST_F(Simulation, AStopAfterARunEndedOnItsOwnEndsWhatTheRunLeftRunning) {
    // The left process holds neither pipe, so the run's end is told at once.
    write_fake_gradlew(project, "sleep 600 >/dev/null 2>&1 & echo $! > left.pid\necho done\nexit 0");
    ASSERT_TRUE(start());
    EXPECT_EQ(wait_for_exit(), exited(path, false, true, R"(["done"])"));
    auto left = wait_for_file(project / "left.pid");
    ASSERT_TRUE(left);
    pid_t pid = std::stoi(*left);
    // The end of a run by itself leaves this process alone. Only the stop further down ends it,
    // although no simulation counts as running by then.
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(simulator_running(*state), std::nullopt);

    stop_simulator(*state);
    EXPECT_TRUE(ends_within(pid, ombrix::testing::kWorkLimit)) << "what the run left survived the stop";
    EXPECT_EQ(app.events().size(), 2u) << "a stop with nothing running tells nothing";
}

TEST_F(Simulation, TheEndOfARunWhoseOutputOutlivesItIsToldBeforeTheNextRunStarts) {
    // The wrapper ends at once, while a process it left running holds the output a moment longer and
    // prints a last line. A second start is tried from the moment the wrapper has ended.
    write_fake_gradlew(project, "if [ -e second ]; then echo two; exit 0; fi\n"
                                "echo one\n(sleep 0.3; echo late) &\necho > ended\nexit 0");
    ASSERT_TRUE(start());
    ASSERT_TRUE(wait_for_file(project / "ended"));
    // Written only after the first wrapper has passed its check for this file, so the first run
    // prints "one" and the next run takes the branch that prints "two".
    write_text(project / "second", "");
    // Starts as a failure so that the check after the loop fails with a clear text if no attempt
    // was made.
    ombrix::Status second = ombrix::fail("not tried");
    for (auto end = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit; std::chrono::steady_clock::now() < end;) {
        second = start();
        if (second) break;
        // While the leftover process holds the output, the first run still counts as running, and
        // this is the only refusal allowed. With 0.3 s of holding and 5 ms between attempts, many
        // starts land in that window.
        ASSERT_EQ(second.error(), "The simulator is already running");
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(second) << second.error();
    auto events = app.wait_for(4);
    ASSERT_EQ(events.size(), 4u);
    const std::string order[] = {"simulator-started", "simulator-exited", "simulator-started", "simulator-exited"};
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(events[i].event, order[i]) << i;
    // The line "late" is printed after the wrapper ended, so its presence shows that the report
    // waited for the output to close and not just for the exit code.
    EXPECT_EQ(events[1].payload, exited(path, false, true, R"(["one","late"])"));
    EXPECT_EQ(events[3].payload, exited(path, false, true, R"(["two"])"));
}

TEST_F(Simulation, ALineOf64MiBIsReportedWhole) {
    // 67108864 bytes are 64 MiB. The zero bytes become the letter a, the first echo ends that
    // line, and "after" shows that reading goes on behind it.
    write_fake_gradlew(project, "head -c 67108864 /dev/zero | tr '\\0' a\necho\necho after");
    ASSERT_TRUE(start());
    // The limit only bounds the wait under a loaded machine: the reader's cost per byte of a long line
    // is measured against ordinary lines in bench/simulator_bench.
    auto events = app.wait_for(2, 60s);
    ASSERT_EQ(events.size(), 2u) << "no report within 60 s";
    // Checked in place rather than against a second copy of the line, and never printed whole.
    const std::string& payload = events[1].payload;
    const std::string head = R"({"path":")" + path + R"(","stopped":false,"success":true,"output":[")";
    const std::string tail = R"(","after"]})";
    ASSERT_EQ(payload.size(), head.size() + (64u << 20) + tail.size()) << payload.substr(0, 200);
    EXPECT_EQ(payload.substr(0, head.size()), head);
    EXPECT_EQ(payload.substr(payload.size() - tail.size()), tail);
    // The first character after the head that isn't an a must be the quote that opens the tail, so
    // every byte between them is checked without building a second line.
    EXPECT_EQ(payload.find_first_not_of('a', head.size()), payload.size() - tail.size());
}

TEST_F(Simulation, TearingTheStateDownEndsARunningSimulationAndItsThreads) {
    write_fake_gradlew(project, "sleep 60 &\necho $! > grandchild.pid\nwait");
    ASSERT_TRUE(start());
    auto grandchild = wait_for_file(project / "grandchild.pid");
    ASSERT_TRUE(grandchild);
    // Destroying the state must end the run by itself, with no stop or kill before it. The one
    // event counted below is the start.
    state.reset();
    EXPECT_TRUE(ends_within(std::stoi(*grandchild)));
    // Nobody is left to hear the end of a run torn down with the application.
    EXPECT_EQ(app.events().size(), 1u);
}

TEST_F(Simulation, ASecondStartWhileOneRunsFailsAndWritesNothing) {
    write_fake_gradlew(project, "sleep 60");
    ASSERT_TRUE(start());
    auto other = dir.path() / "other";
    // This project does need the change that is confirmed, so the unchanged file shows that the
    // refusal comes before any write.
    write_text(other / "build.gradle", "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\n");
    auto second = start_simulation(app, *state, other.string(), std::nullopt, {std::string(kTurnOnWebSocket)});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "The simulator is already running");
    EXPECT_EQ(read_text(other / "build.gradle"), "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\n");
    // Ends the first run and waits for its report, so the test doesn't leave that to the teardown.
    stop_simulator(*state);
    wait_for_exit();
}

TEST_F(Simulation, ChangesThatNoLongerMatchAFreshScanFailAndLeaveTheFileUntouched) {
    const std::string gui_on = "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\nwpi.sim.addGui().defaultEnabled = true\n";
    const std::string ws(kTurnOnWebSocket), gui(kTurnOffGui);
    write_fake_gradlew(project, "exit 0");
    struct Case {
        const char* name;
        std::optional<std::string> module;
        std::vector<std::string> changes;
    };
    // A scan of this file gives the server change and then the GUI change, for no module. Each
    // case departs from that in one way, so order, count, wording and module must all match.
    const Case cases[] = {
        {"other order", std::nullopt, {gui, ws}},
        {"one missing", std::nullopt, {ws}},
        {"one added", std::nullopt, {ws, gui, gui}},
        {"one edited", std::nullopt, {ws, gui + "."}},
        {"a module the scan doesn't have", std::string("robot"), {ws, gui}},
    };
    write_text(project / "build.gradle", gui_on);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto started = start(c.module, c.changes);
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), "The Gradle project changed. Start the simulator again.");
        EXPECT_EQ(read_text(project / "build.gradle"), gui_on);
    }
    // Edited by hand after the targets were shown: the GUI was turned off, so the confirmed changes
    // no longer match.
    const std::string edited = "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\nwpi.sim.addGui().defaultEnabled = false\n";
    write_text(project / "build.gradle", edited);
    // A scan now gives only the server change, so the two confirmed ones are refused even though
    // one of them still applies.
    ASSERT_FALSE(start(std::nullopt, {ws, gui}));
    EXPECT_EQ(read_text(project / "build.gradle"), edited);
    EXPECT_TRUE(app.events().empty());
    // Edited so that the changes stay the same: patched again from the new content.
    write_text(project / "build.gradle", "// edited\n" + gui_on);
    ASSERT_TRUE(start(std::nullopt, {ws, gui}));
    wait_for_exit();
    // The added comment line survives, so the patch was made from the file as it is now and not
    // from what an earlier scan read.
    EXPECT_EQ(read_text(project / "build.gradle"),
              "// edited\nid \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\nwpi.sim.addGui().defaultEnabled = false\n" + kWs + "\n");
}

TEST_F(Simulation, ConfirmedChangesReplaceTheBuildFileKeepingItsModeAndNotFollowingALink) {
    write_fake_gradlew(project, "exit 0");
    const std::string needs = "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\r\nwpi.sim.addGui()\r\n";
    // The CR LF endings become plain line feeds when the file is written, and a GUI line that
    // doesn't set defaultEnabled is left as it is.
    const std::string patched = "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\nwpi.sim.addGui()\n" + kWs + "\n";
    write_text(project / "build.gradle", needs);
    // 0640 differs from the 0644 that a new file commonly gets, so a replacement that lost the old
    // mode would show.
    ASSERT_EQ(::chmod((project / "build.gradle").c_str(), 0640), 0);
    ASSERT_TRUE(start(std::nullopt, {std::string(kTurnOnWebSocket)}));
    wait_for_exit();
    EXPECT_EQ(read_text(project / "build.gradle"), patched);
    EXPECT_EQ(stdfs::status(project / "build.gradle").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);

    // A build file that is a link: the link is replaced by the patched file, its target is untouched.
    auto elsewhere = dir.path() / "elsewhere.gradle";
    write_text(elsewhere, needs);
    stdfs::remove(project / "build.gradle");
    stdfs::create_symlink(elsewhere, project / "build.gradle");
    ASSERT_TRUE(start(std::nullopt, {std::string(kTurnOnWebSocket)}));
    // The first run of this test already gave two events, so this run's start is at index 2.
    wait_for_exit(2);
    EXPECT_FALSE(stdfs::is_symlink(project / "build.gradle"));
    EXPECT_EQ(read_text(project / "build.gradle"), patched);
    EXPECT_EQ(read_text(elsewhere), needs);
    // No temporary file is left beside it.
    for (const auto& entry : stdfs::directory_iterator(project))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".build.gradle")) << entry.path();
}

TEST_F(Simulation, AModuleRunsItsTaskFromTheProjectFolderAndPatchesItsOwnBuildFile) {
    const std::string root = "plugins {\n  id \"edu.wpi.first.GradleRIO\" version \"2027.0.0\" apply false\n}\n";
    // With "apply false" the root only names the plugin's version, so the scan finds one target,
    // the robot module, and the root file must stay as it is.
    write_text(project / "build.gradle", root);
    write_text(project / "settings.gradle", "include 'robot'\n");
    write_text(project / "robot" / "build.gradle", "plugins {\n  id 'edu.wpi.first.GradleRIO'\n}\nwpi.sim.addGui().defaultEnabled = false\n");
    write_fake_gradlew(project, "exit 0");
    auto targets = find_simulation_targets(path);
    ASSERT_TRUE(targets) << targets.error();
    ASSERT_EQ(targets->size(), 1u);
    ASSERT_TRUE(start(std::string("robot"), (*targets)[0].changes));
    wait_for_exit();
    // The module appears only in the task's path. The wrapper still runs in the project folder,
    // which the next check confirms.
    EXPECT_EQ(read_text(project / "gradlew-args"), ":robot:run\n");
    EXPECT_EQ(stdfs::path(read_text(project / "gradlew-folder")).string(), stdfs::canonical(project).string() + "\n");
    EXPECT_EQ(read_text(project / "build.gradle"), root);
    EXPECT_EQ(read_text(project / "robot" / "build.gradle"),
              "plugins {\n  id 'edu.wpi.first.GradleRIO'\n}\nwpi.sim.addGui().defaultEnabled = false\n" + kWs + "\n");
}

TEST_F(Simulation, TheReportCarriesTheErrorSectionOrTheTail) {
    struct Case {
        const char* name;
        std::string body;
        bool success;
        std::string output;
    };
    std::string first_200 = "[";
    for (int i = 1; i <= 200; ++i) first_200 += (i > 1 ? ",\"line " : "\"line ") + std::to_string(i) + "\"";
    first_200 += "]";
    std::string last_20 = "[";
    // Of 25 plain lines the last 20 are reported, which are the numbers 6 to 25.
    for (int i = 6; i <= 25; ++i) last_20 += (i > 6 ? ",\"" : "\"") + std::to_string(i) + "\"";
    last_20 += "]";
    // A section opens at a line that is exactly "* What went wrong:" and closes at one that begins
    // with "* Try:" or at the end of the output. The last section counts. If it has no line with
    // content, the tail is reported instead, and there blank lines and the markers themselves are
    // kept.
    const Case cases[] = {
        {"an error section of 250 lines with blank ones between",
         "echo '* What went wrong:'\ni=1\nwhile [ $i -le 250 ]; do echo \"line $i\"; echo '   '; echo; i=$((i+1)); done\n"
         "echo '* Try:'\necho 'Run with --stacktrace'\nexit 1",
         false, first_200},
        {"two sections: the second one",
         "echo '* What went wrong:'\necho first\necho '* Try:'\necho '* What went wrong:'\necho second\necho '  indented'\n"
         "echo '* Try: more text'\necho after\nexit 1",
         false, R"(["second","  indented"])"},
        {"a section without a Try line goes to the end; a line without the colon is ordinary",
         "echo '* What went wrong'\necho '* What went wrong:'\necho '* What went wrong'\necho tail\nexit 2",
         false, R"(["* What went wrong","tail"])"},
        {"a section of blank lines only leaves the tail", "echo '* What went wrong:'\necho ' '\necho '* Try:'\nexit 1", false,
         R"(["* What went wrong:"," ","* Try:"])"},
        {"no final line feed", "printf 'one\\ntwo'", true, R"(["one","two"])"},
        {"CR LF endings are removed, a lone carriage return stays", "printf 'a\\r\\nb\\rc\\r\\n\\r\\n'", true,
         R"(["a","b\rc",""])"},
        {"invalid UTF-8 ends only its own pipe",
         "echo out1\nprintf 'bad \\377\\nlost\\n' >&2\nsleep 0.3\necho out2", true, R"(["out1","out2"])"},
        {"after invalid UTF-8 the wrapper writes on and its exit code decides",
         "echo ok1\nprintf 'bad \\377\\n'\nsleep 0.5\necho more\nexit 0", true, R"(["ok1"])"},
        {"output after invalid UTF-8 is drained however much there is",
         "printf 'bad \\377\\n'\ni=0\nwhile [ $i -lt 3000 ]; do echo \"filler line $i\"; i=$((i+1)); done\necho done >&2", true,
         R"(["done"])"},
        {"more than 20 plain lines: the last 20", "i=1\nwhile [ $i -le 25 ]; do echo $i; i=$((i+1)); done", true, last_20},
        {"standard error joins the tail", "echo to-err >&2", true, R"(["to-err"])"},
        {"no output", "exit 0", true, "[]"},
    };
    std::size_t events = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_fake_gradlew(project, c.body);
        ASSERT_TRUE(start());
        EXPECT_EQ(wait_for_exit(events), exited(path, false, c.success, c.output));
        events += 2;
    }
}

TEST_F(Simulation, AMissingWrapperIsAnUnsuccessfulEnd) {
    // No wrapper was written, yet the start succeeds because the shell itself can run. The failure
    // arrives as a normal exit report.
    ASSERT_TRUE(start());
    auto payload = wait_for_exit();
    // The wording of the shell's message varies between systems, so only the part up to the first
    // output line is compared. That still requires at least one line.
    EXPECT_TRUE(payload.starts_with("{\"path\":\"" + path + "\",\"stopped\":false,\"success\":false,\"output\":[\""))
        << payload;
}

TEST_F(Simulation, AMissingShellIsProgramNotFoundAndKeepsTheWrittenBuildFile) {
    reset_state((dir.path() / "no-such-shell").string());
    write_text(project / "build.gradle", "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\n");
    auto started = start(std::nullopt, {std::string(kTurnOnWebSocket)});
    ASSERT_FALSE(started);
    // Here the shell can't be started, so the error comes back from the start itself and no event
    // is sent.
    EXPECT_EQ(started.error(), "Couldn't run Gradle: program not found");
    // The confirmed changes are written before the process is started, so a failed start leaves
    // them in place.
    EXPECT_EQ(read_text(project / "build.gradle"), "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\n" + kWs + "\n");
    EXPECT_EQ(simulator_running(*state), std::nullopt);
    EXPECT_TRUE(app.events().empty());
}

TEST_F(Simulation, TheErrorSectionPrintedRightBeforeExitAlwaysReachesTheReport) {
    // Gradle prints its error section on standard error and exits at once; the report must not be
    // built before the readers have filed those lines.
    std::string body = "printf '* What went wrong:\\nExecution failed for task :simulateJava.\\n";
    std::string expected = "[\"Execution failed for task :simulateJava.\"";
    // With 41 lines the section is longer than the 20-line tail, so a report that fell back to the
    // tail couldn't match.
    for (int i = 1; i <= 40; ++i) {
        body += "> cause " + std::to_string(i) + "\\n";
        expected += ",\"> cause " + std::to_string(i) + "\"";
    }
    // The blank line before the closing marker is printed but not expected, since a section drops
    // blank lines.
    body += "\\n* Try:\\n' >&2\nexit 1";
    expected += "]";
    write_fake_gradlew(project, body);
    int complete = 0;
    // The order of exit and reading depends on timing, so one good run proves little. Run number
    // 3, counted from 0, finds its events from index 6 on.
    for (int run = 0; run < 50; ++run) {
        ASSERT_TRUE(start());
        if (wait_for_exit(2 * static_cast<std::size_t>(run)) == exited(path, false, false, expected)) ++complete;
    }
    // Complete reports are counted rather than asserted one by one, so a failure tells how many of
    // the 50 runs lost lines.
    EXPECT_EQ(complete, 50);
}

}  // namespace
