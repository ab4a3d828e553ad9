/*
 * Calls the simulator commands through the program's dispatcher with JSON arguments and compares
 * every answer as one line of text, against a Gradle project made in a temporary folder. The
 * fixture builds a test call around its own app and state registry, takes the answer once the
 * dispatcher returns, and flattens it to a string. The first test walks through one run, so its
 * steps depend on their order: the start changes the build file that the later scan reads. The
 * second test stops at argument and state checks and expects no events at all.
 */
#include <gtest/gtest.h>

#include "base/main_thread.hpp"
#include "src/app/commands.hpp"
#include "src/simulator/simulator.hpp"
#include "support.hpp"
#include "tests/support/framework_fakes.hpp"

namespace {

using namespace simulator_test;
using ombrix::framework::Answer;
using nlohmann::json;

// The simulator's rows of the program's command table, called as a page calls them.
class SimulatorCommands : public testing::Test {
protected:
    SimulatorCommands() {
        stdfs::create_directories(project);
        write_text(project / "build.gradle", ready_build_gradle());
        states.manage<ombrix::simulator::Simulator>();
    }

    // Without a registry the fixture's own is used, which manages a Simulator. The refusal test
    // passes an empty one to reach the error for unmanaged state.
    Answer call(std::string name, json args, const ombrix::framework::StateRegistry* registry = nullptr) {
        auto test_call = ombrix::framework::testing::make_test_call(
            {std::move(name), std::move(args), {}, std::make_shared<ombrix::framework::testing::FakeWindow>("main"),
             std::make_shared<ombrix::framework::testing::FakeChannels>(), &app, registry ? registry : &states});
        ombrix::app::CommandServices services;
        EXPECT_TRUE(ombrix::app::command_dispatcher(std::move(test_call.call), services));
        // Inline commands answer before the dispatcher returns.
        auto answer = test_call.answer->peek();
        // A command that hasn't answered gives an error text that no expectation contains, so the
        // comparison fails instead of an empty result being read.
        return answer ? *answer : Answer::error("(no answer)");
    }

    // Text answers are compared byte for byte, so the order of their keys matters. Other answers
    // are dumped as JSON, which keeps the quotes: an error x becomes error "x".
    static std::string text_of(const Answer& answer) {
        if (answer.kind == Answer::Kind::JsonText) return answer.text;
        return (answer.kind == Answer::Kind::Error ? "error " : "") + answer.value.dump();
    }

    // The order of these members matters: project is built from dir, and states is destroyed
    // before the app that its simulator reports to.
    TempDir dir;
    stdfs::path project = dir.path() / "project";
    RecordingApp app;
    ombrix::framework::StateRegistry states;
};

TEST_F(SimulatorCommands, AnswerTargetsWithModuleBeforeChangesAndTheRunningPath) {
    EXPECT_EQ(text_of(call("simulator_targets", {{"path", project.string()}})), R"([{"module":null,"changes":[]}])");
    // This file lacks the server line and has the GUI on, so the scan lists two changes. The start
    // below must send the same two in the same order.
    write_text(project / "build.gradle", "id \"edu.wpi.first.GradleRIO\" version \"2026.1.1\"\nwpi.sim.addGui().defaultEnabled = true\n");
    EXPECT_EQ(text_of(call("simulator_targets", {{"path", project.string()}})),
              R"([{"module":null,"changes":["Turn on WPILib's WebSocket server","Turn off the simulation GUI, whose Driver Station overwrites controller input"]}])");
    EXPECT_EQ(text_of(call("simulator_targets", {{"path", (dir.path() / "none").string()}})),
              "error \"" + (dir.path() / "none").string() + " doesn't have a build.gradle\"");

    EXPECT_EQ(text_of(call("simulator_running", json::object())), "null");
    EXPECT_EQ(text_of(call("stop_simulator", json::object())), "null");

    write_fake_gradlew(project, "sleep 60");
    // Starting with the confirmed changes also writes them to build.gradle, which is why the scan
    // made during the run lists none.
    EXPECT_EQ(text_of(call("start_simulator", {{"path", project.string()}, {"module", nullptr},
                                               {"changes", json::array({"Turn on WPILib's WebSocket server",
                                                                        "Turn off the simulation GUI, whose Driver Station overwrites controller input"})}})),
              "null");
    EXPECT_EQ(text_of(call("simulator_running", json::object())), "\"" + project.string() + "\"");
    // The targets can still be asked while a simulation runs.
    EXPECT_EQ(text_of(call("simulator_targets", {{"path", project.string()}})), R"([{"module":null,"changes":[]}])");
    EXPECT_EQ(text_of(call("stop_simulator", json::object())), "null");
    // A run gives two events, its start at index 0 and its end at index 1. The output is empty
    // because the script only sleeps.
    auto events = app.wait_for(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].payload, "{\"path\":\"" + project.string() + "\",\"stopped\":true,\"success\":false,\"output\":[]}");
}

TEST_F(SimulatorCommands, RefuseArgumentsThatAreMissingOrOfTheWrongType) {
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // The cases that leave out module are refused for changes alone, so a missing module passes as
    // null while a module of the wrong type doesn't.
    const Case cases[] = {
        {"simulator_targets", json::object(),
         "invalid args `path` for command `simulator_targets`: command simulator_targets missing required key path"},
        {"start_simulator", {{"path", "x"}},
         "invalid args `changes` for command `start_simulator`: command start_simulator missing required key changes"},
        {"start_simulator", {{"path", "x"}, {"module", 5}, {"changes", json::array()}},
         "invalid args `module` for command `start_simulator`: invalid type: integer `5`, expected a string"},
        {"start_simulator", {{"path", "x"}, {"changes", "all"}},
         "invalid args `changes` for command `start_simulator`: invalid type: string \"all\", expected a sequence"},
        {"start_simulator", {{"path", "x"}, {"changes", json::array({1})}},
         "invalid args `changes` for command `start_simulator`: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(text_of(call(c.command, c.args)), "error " + json(c.error).dump());
    }
    ombrix::framework::StateRegistry empty;
    auto missing = call("stop_simulator", json::object(), &empty);
    EXPECT_EQ(text_of(missing), "error \"state `state` of command `stop_simulator` is not managed by the application\"");
    // A refused call must not have got as far as starting a run.
    EXPECT_TRUE(app.events().empty());
}

}  // namespace
