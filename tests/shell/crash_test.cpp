// A crash of the running program reaches the crash-report service: the process is ended by a fatal
// signal while a user of a team is signed in, and its next start sends the crash to a loopback
// collector with the release, the user and the team, and without the machine's name.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/crash_report/collector.hpp"
#include "tests/shell/program.hpp"

namespace ombrix::shell_test {
namespace {

process::Command probe(const Sandbox& sandbox, int port, std::vector<std::string> args) {
    auto command = sandbox.command(std::move(args), sandbox.path("work"));
    command.program = OMBRIX_CRASH_PROBE;
    command.environment.set("OMBRIX_TEST_COLLECTOR_PORT", std::to_string(port));
    return command;
}

// Waits for the probe's pages to have set the identity.
::testing::AssertionResult identity_shown(const Running& program) {
    std::vector<std::string> titles;
    if (wait_until([&] { return (titles = shown_titles(program.pid())) == std::vector<std::string>{"identity set"}; }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fmt::format("shown: {}", fmt::join(titles, " | "));
}

// The next start sends what the crashed process left behind, here from a console role; answers the
// one event the collector received.
nlohmann::json sent_by_the_next_start(const Sandbox& sandbox, test::Collector& collector) {
    EXPECT_TRUE(collector.wait_for(1, 1s).empty()) << "the crash was sent before the next start";
    auto next = probe(sandbox, collector.port(), {"--version"});
    next.out = process::Stdio::Null;
    auto output = process::run_collect(next, kWorkLimit);
    EXPECT_TRUE(output) << output.error();
    if (!output) return nullptr;
    EXPECT_EQ(output->status.code, 0);
    auto requests = collector.wait_for(1, kWorkLimit);
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return nullptr;
    return nlohmann::json::parse(requests[0].body);
}

void expect_release_user_and_team(const nlohmann::json& event) {
    EXPECT_EQ(event.value("release", ""), "ombrix-studio@2026.1.1");
    EXPECT_EQ(event.value("environment", ""), "production");
    EXPECT_EQ(event["user"], (nlohmann::json{{"id", "user-7"}}));
    EXPECT_EQ(event["tags"]["cloud.team_id"], "team-42");
    EXPECT_FALSE(event.contains("server_name")) << event.dump();
}

// The probe is built in the program's two parts: the identity is set in the desktop part and the
// crash is recorded by the front's reporter.
// The fault signal also checks that the process really ends: the web engine's runtime puts its own
// handler in front of the crash handler, which must not leave the process spinning on its signal.
TEST(Crash, ACrashReachesTheCollectorWithTheReleaseUserAndTeamAndNoServerName) {
    struct Case {
        int signal;
        const char* type;
    };
    for (auto [signal, type] : {Case{SIGSEGV, "SIGSEGV"}, Case{SIGABRT, "SIGABRT"}}) {
        SCOPED_TRACE(type);
        Sandbox sandbox;
        test::Collector collector;
        {
            Running program(probe(sandbox, collector.port(), {}));
            ASSERT_TRUE(program.started());
            ASSERT_TRUE(identity_shown(program));
            ASSERT_EQ(::kill(program.pid(), signal), 0);
            auto ended = program.wait_for(kWorkLimit);
            ASSERT_TRUE(ended) << "the program outlived its crash";
            EXPECT_EQ(ended->signal, signal);
        }
        auto event = sent_by_the_next_start(sandbox, collector);
        ASSERT_TRUE(event.is_object());
        EXPECT_EQ(event["exception"]["values"][0]["type"], type) << event.dump();
        expect_release_user_and_team(event);
    }
}

// An exception thrown out of a thread of the desktop part ends the process through the part's own
// C++ runtime; the front's reporter records it as the exception, not as the abort that follows.
TEST(Crash, AnUncaughtExceptionOfTheDesktopPartIsRecordedByTheFrontAsTheException) {
    Sandbox sandbox;
    test::Collector collector;
    auto trigger = sandbox.path("work") / "throw";
    {
        auto command = probe(sandbox, collector.port(), {});
        command.environment.set("OMBRIX_TEST_THROW_FILE", trigger);
        Running program(std::move(command));
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(identity_shown(program));
        std::ofstream(trigger) << "now";
        auto ended = program.wait_for(kWorkLimit);
        ASSERT_TRUE(ended) << "the program outlived the exception";
        EXPECT_EQ(ended->signal, SIGABRT);
    }
    auto event = sent_by_the_next_start(sandbox, collector);
    ASSERT_TRUE(event.is_object());
    EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error") << event.dump();
    EXPECT_EQ(event["exception"]["values"][0]["value"], "the robot's arm came off") << event.dump();
    expect_release_user_and_team(event);
}

}  // namespace
}  // namespace ombrix::shell_test
