// The program raises its soft limit on open descriptors to the hard limit at start; its web processes
// keep the raised limit, and a child it starts gets the limit back that the program started with.

#include <gtest/gtest.h>

#include "tests/page_life/support.hpp"
#include "tests/simulator/support.hpp"

namespace ombrix::page_life_test {
namespace {

TEST(OpenFiles, TheSoftLimitIsRaisedAndChildrenGetTheStartingOneBack) {
    Program program({{1024, 4096}});
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.page_when_ready().is_object()) << "the page did not answer; the program wrote:\n" << program.errors();

    EXPECT_EQ(open_file_limit(program.pid()), std::pair(4096L, 4096L));
    auto pages = web_processes(program.pid());
    ASSERT_FALSE(pages.empty());
    for (pid_t pid : pages) EXPECT_EQ(open_file_limit(pid), std::pair(4096L, 4096L)) << "web process " << pid;

    // A simulation's build tool, started by the program, writes the limits it has.
    const fs::path project = program.sandbox().path("work/robot");
    simulator_test::write_text(project / "build.gradle", simulator_test::ready_build_gradle());
    simulator_test::write_fake_gradlew(project, "(ulimit -Sn; ulimit -Hn) > limits.part && mv limits.part limits\nsleep 60");
    json started = program.run("start_simulator", {{"path", project.string()}, {"module", nullptr}, {"changes", json::array()}});
    ASSERT_EQ(started, json({{"ok", nullptr}})) << started;
    auto limits = simulator_test::wait_for_file(project / "limits", 60s);
    ASSERT_TRUE(limits) << "the build tool wrote no limits";
    EXPECT_EQ(*limits, "1024\n4096\n");
    EXPECT_EQ(program.run("stop_simulator"), json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace ombrix::page_life_test
