// A simulation's supervisor killed (as an out-of-memory kill does) or stopped from outside while the real
// program runs a simulation whose tree holds a daemon's double fork with setsid: the program notices,
// ends the tree itself and reports the run's end as a failure, its main thread never waits on the
// supervisor, and nothing of the tree outlives the stop or the program's exit.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/process_hygiene/support.hpp"

namespace ombrix::hygiene_test {
namespace {

// The payload of the page's "simulator-exited" event, once it has come; null until then.
json exit_event(Driver& main) {
    auto events = main.run("events");
    for (const auto& event : events.value("ok", json::array()))
        if (event.value("event", "") == "simulator-exited") return event["payload"];
    return nullptr;
}

bool all_ended(const std::vector<pid_t>& pids) {
    return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return testing::process_runs(pid); });
}

TEST(Supervision, ASupervisorKilledOrStoppedDuringARunLeavesNothingOfTheTree) {
    struct Case {
        const char* name;
        int signal;
        // Whether the page stops the simulation before the program ends.
        bool stop;
    };
    const Case cases[] = {
        {"killed, then stopped", SIGKILL, true},
        {"stopped, then stopped", SIGSTOP, true},
        {"stopped, then the program ends", SIGSTOP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DrivenProgram driven;
        ASSERT_TRUE(driven.main) << "the main window's page did not listen";
        auto& main = *driven.main;
        auto& program = driven.program;
        const pid_t host = program.pid();

        const fs::path project = driven.sandbox.path("work/robot");
        ASSERT_EQ(driven.start_simulation(project, simulator_test::kEscapingWrapper), json({{"ok", nullptr}}));
        ASSERT_TRUE(wait_until([&] { return fs::exists(project / "supervisor.pid") && simulator_test::read_pids(project / "supervisor.pid").size() == 1; }));
        std::vector<pid_t> tree = simulator_test::read_pids(project / "pids");
        ASSERT_EQ(tree.size(), 3u);
        const pid_t supervisor = simulator_test::read_pids(project / "supervisor.pid")[0];
        driven.leftovers.add(tree);
        driven.leftovers.add({supervisor});
        // The supervisor has handed the daemon over to the program, once it adopted it.
        EXPECT_TRUE(wait_until([&] { return testing::holds_pidfd_of(host, tree[1]); }));

        ASSERT_EQ(::kill(supervisor, c.signal), 0);
        if (c.signal == SIGKILL) {
            // Noticed at once: the tree ends and the end is told, with nobody asking.
            EXPECT_TRUE(wait_until([&] { return all_ended(tree); })) << "the tree outlived its supervisor";
            json ended;
            EXPECT_TRUE(wait_until([&] { return !(ended = exit_event(main)).is_null(); }));
            EXPECT_EQ(ended, json({{"path", project.string()}, {"stopped", false}, {"success", false}, {"output", {"started"}}}));
            EXPECT_EQ(main.run("simulator_running"), json({{"ok", nullptr}}));
        }
        if (c.stop) {
            const auto asked = Clock::now();
            EXPECT_EQ(main.run("stop_simulator"), json({{"ok", nullptr}}));
            const auto answered = Clock::now() - asked;
            ::testing::Test::RecordProperty(std::string("stop_ms_") + (c.signal == SIGKILL ? "killed" : "stopped"),
                                            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()));
            // The page is answered while the program is still giving the supervisor its time.
            if (c.signal == SIGSTOP) {
                EXPECT_TRUE(testing::process_runs(tree[1])) << "the stop waited for the kill";
            }
            EXPECT_TRUE(wait_until([&] { return all_ended(tree); })) << "the tree outlived the stop";
            json ended;
            EXPECT_TRUE(wait_until([&] { return !(ended = exit_event(main)).is_null(); }));
            EXPECT_EQ(ended["success"], false);
            EXPECT_EQ(ended["stopped"], c.signal == SIGSTOP);
        }

        ASSERT_EQ(::kill(host, SIGTERM), 0);
        auto exit = program.wait_for(kWorkLimit);
        ASSERT_TRUE(exit) << "the program did not end";
        EXPECT_EQ(exit->code, 128 + SIGTERM);
        tree.push_back(supervisor);
        EXPECT_TRUE(wait_until([&] { return all_ended(tree); }, std::chrono::seconds(5)))
            << "part of the tree outlived the program";
    }
}

}  // namespace
}  // namespace ombrix::hygiene_test
