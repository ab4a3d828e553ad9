// The web process of a window ends (killed here): the program says so, loads the page again (at most
// once in five seconds, so a page that ends its process each time does not keep the machine busy), and
// the requests that were on their way to the ended page end with an error.

#include <signal.h>

#include <chrono>
#include <future>
#include <string>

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

}  // namespace
}  // namespace ombrix::page_life_test
