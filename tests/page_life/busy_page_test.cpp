// A page busy for a long while as the host hands it an answer in parts: the host gives up on it by the
// rule it gives up on a channel by (nothing taken for the take limit), so a page busy for longer than
// half a minute still gets the whole log.

#include <gtest/gtest.h>

#include "tests/lib/support.hpp"
#include "tests/page_life/support.hpp"

namespace ombrix::page_life_test {
namespace {

TEST(BusyPage, ALogInPartsWaitsForAPageBusyLongerThanHalfAMinuteAndArrivesWhole) {
    // Sixteen parts of 4 MiB: twice as many as the host sends before it waits for the page.
    constexpr std::size_t kLogSize = 64u << 20;
    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.page_when_ready().is_object()) << "the page did not answer; the program wrote:\n" << program.errors();
    const fs::path log = program.sandbox().path("tmp") / "busy.wpilogxz";
    test_support::write_bytes(log.string(), test_support::xz_compress(test_support::log_like_bytes(kLogSize), 1));

    const auto started = std::chrono::steady_clock::now();
    json read = program.run("page:busy", {{"command", "read_log"}, {"args", {{"path", log.string()}}}, {"busyMs", 40000}},
                            ombrix::testing::kWorkLimit);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(read, json({{"ok", {{"bytes", kLogSize}}}})) << "the program wrote:\n" << program.errors();
    std::printf("a 64 MiB log in parts into a page busy for 40 s: %.1f s\n", took);
}

}  // namespace
}  // namespace ombrix::page_life_test
