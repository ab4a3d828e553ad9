// A crash of the running program reaches the crash-report service: the process is ended by a fatal
// signal while a user of a team is signed in, and its next start sends the crash to a loopback
// collector with the release, the user and the team, and without the machine's name.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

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

// The fault signal also checks that the process really ends: the web engine's runtime puts its own
// handler in front of the crash handler, which must not leave the process spinning on its signal.
TEST(Crash, ACrashReachesTheCollectorWithTheReleaseUserAndTeamAndNoServerName) {
    for (int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(signal));
        Sandbox sandbox;
        test::Collector collector;
        {
            Running program(probe(sandbox, collector.port(), {}));
            ASSERT_TRUE(program.started());
            std::vector<std::string> titles;
            ASSERT_TRUE(wait_until([&] { return (titles = shown_titles(program.pid())) == std::vector<std::string>{"identity set"}; }))
                << fmt::format("shown: {}", fmt::join(titles, " | "));
            ASSERT_EQ(::kill(program.pid(), signal), 0);
            auto ended = program.wait_for(15s);
            ASSERT_TRUE(ended) << "the program outlived its crash";
            EXPECT_EQ(ended->signal, signal);
        }
        EXPECT_TRUE(collector.wait_for(1, 1s).empty()) << "the crash was sent before the next start";

        // The next start sends what the crashed process left behind, here from a console role.
        auto next = probe(sandbox, collector.port(), {"--version"});
        next.out = process::Stdio::Null;
        auto output = process::run_collect(next, 30s);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->status.code, 0);

        auto requests = collector.wait_for(1, 15s);
        ASSERT_EQ(requests.size(), 1u);
        auto event = nlohmann::json::parse(requests[0].body);
        EXPECT_EQ(event.value("release", ""), "ombrix-studio@2026.1.1");
        EXPECT_EQ(event.value("environment", ""), "production");
        EXPECT_EQ(event["user"], (nlohmann::json{{"id", "user-7"}}));
        EXPECT_EQ(event["tags"]["cloud.team_id"], "team-42");
        EXPECT_FALSE(event.contains("server_name")) << event.dump();
    }
}

}  // namespace
}  // namespace ombrix::shell_test
