// The web process of a window ends (killed here): the program says so, loads the page again (at most
// once in five seconds, so a page that ends its process each time does not keep the machine busy), and
// the requests that were on their way to the ended page end with an error.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/page_life/support.hpp"

namespace ombrix::page_life_test {
namespace {

// Kills every process of the program that shows pages; answers which.
std::vector<pid_t> kill_web_processes(pid_t program) {
    auto pids = web_processes(program);
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    return pids;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
}

double epoch_ms() {
    return double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

TEST(WebProcess, AnEndedWebProcessIsReportedItsPageLoadedAgainAndItsRequestsEndWithAnError) {
    Program program;
    ASSERT_TRUE(program.started());
    json first = program.page_when_ready();
    ASSERT_TRUE(first.is_object()) << "the page did not answer; the program wrote:\n" << program.errors();

    // A request on its way to the page when the page's process ends.
    auto in_flight = std::async(std::launch::async, [&] { return program.run("page:hang", json::object(), 120s); });
    // The page has it once a second request, sent after it, has come back.
    ASSERT_TRUE(program.run("page:page").contains("ok"));

    const double killed_at = epoch_ms();
    auto killed = kill_web_processes(program.pid());
    ASSERT_FALSE(killed.empty());
    for (pid_t pid : killed) EXPECT_TRUE(wait_until([&] { return !testing::process_runs(pid); }, 30s));

    json ended = in_flight.get();
    ASSERT_TRUE(ended.is_object()) << "the request in flight got no answer";
    EXPECT_TRUE(ended.contains("error")) << ended;

    json second = program.page_when_ready();
    ASSERT_TRUE(second.is_object()) << "the page did not come back; the program wrote:\n" << program.errors();
    EXPECT_NE(second["mark"], first["mark"]);
    EXPECT_FALSE(second["restored"].get<bool>());
    EXPECT_EQ(count_of(program.errors(), "the web process of window `main` ended (it crashed)"), 1u) << program.errors();

    // Ended again as soon as the page is back: it comes back again, but not sooner than five seconds
    // after it was last loaded again, which was after the first kill.
    ASSERT_FALSE(kill_web_processes(program.pid()).empty());
    json third = program.page_when_ready();
    ASSERT_TRUE(third.is_object()) << "the page did not come back; the program wrote:\n" << program.errors();
    EXPECT_NE(third["mark"], second["mark"]);
    EXPECT_GE(third["loadedAt"].get<double>() - killed_at, 5000.0) << program.errors();
    EXPECT_EQ(count_of(program.errors(), "ended (it crashed)"), 2u) << program.errors();

    // Callable again, a raw body included, through the extension.
    program.expect_calls_through_the_extension();
}

// The process's command line, its arguments split at their NULs.
std::vector<std::string> command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
}

// A web process that ends young, before its first page was committed, leaves nothing to reload: its
// window loads its page afresh. The moments are counted from when the engine learnt the process's id:
// the process closes the socket that carried it (the third argument of its command line), and until
// then its end takes the whole program down inside the engine itself.
TEST(WebProcess, AWebProcessKilledSoonAfterItStartsIsFollowedByAWindowThatShowsThePage) {
    for (auto moment : {0ms, 100ms, 300ms, 1000ms}) {
        SCOPED_TRACE(std::to_string(moment.count()) + " ms after the process sent its id");
        Program program;
        ASSERT_TRUE(program.started());
        pid_t young = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                auto pages = web_processes(program.pid());
                if (!pages.empty()) young = pages.front();
                return young > 0;
            },
            ombrix::testing::kWorkLimit))
            << "no web process appeared; the program wrote:\n" << program.errors();
        auto args = command_line(young);
        ASSERT_GE(args.size(), 4u) << "the web process's command line changed";
        const fs::path id_socket = "/proc/" + std::to_string(young) + "/fd/" + args[3];
        ASSERT_TRUE(ombrix::testing::eventually([&] { return !fs::exists(id_socket); }, ombrix::testing::kWorkLimit, 1ms));
        std::this_thread::sleep_for(moment);
        ASSERT_EQ(::kill(young, SIGKILL), 0);

        json page = program.page_when_ready();
        ASSERT_TRUE(page.is_object()) << "no page came back; the program wrote:\n" << program.errors();
        EXPECT_TRUE(testing::process_runs(program.pid()));
        EXPECT_FALSE(shell_test::shown_windows(program.pid()).empty()) << "the window is not shown";
        EXPECT_EQ(count_of(program.errors(), "the web process of window `main` ended"), 1u) << program.errors();
    }
}

}  // namespace
}  // namespace ombrix::page_life_test
