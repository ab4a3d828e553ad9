// Logs far larger than memory through the real program and a real page: the host holds about one
// frame's worth at a time whatever the page does, a page that stalls gets the whole log late rather
// than a short one, and a cancel or a closed window during a flood ends it at once, the server seeing
// its connection close.

#include <gtest/gtest.h>

#include "tests/page_transport/support.hpp"

namespace ombrix::transport_test {

TEST(PageTransport, LogsLargerThanMemoryFlowThroughWhileTheHostHoldsAboutOneFrame) {
    const std::uint64_t bomb_size = 2 * kGiB;
    const std::string bomb = xz_of(bomb_size, true);
    ASSERT_LT(bomb.size(), 4 * kMiB);
    LogServer server({{"/bomb", bomb}});
    TransportProgram program;
    ASSERT_TRUE(program.ready()) << "the page did not listen";

    auto plain = program.flood({{"url", server.url("/plain")}});
    expect_whole(plain, kGiB, kGiB);
    const std::uint64_t after_plain = peak_memory(program.pid());
    auto xz = program.flood({{"url", server.url("/bomb")}, {"content", "zeros"}});
    expect_whole(xz, bomb_size, bomb.size());
    // Decoded frames are cut to a bounded size however far one chunk decodes.
    EXPECT_LE(xz["maxPayload"].get<std::uint64_t>(), 4 * kMiB + 64 * 1024) << xz;
    const std::uint64_t after_bomb = peak_memory(program.pid());
    EXPECT_LT(after_plain, kMemoryLimit);
    EXPECT_LT(after_bomb, kMemoryLimit);
    RecordProperty("peak_mb_after_1gib_plain", std::to_string(after_plain / 1000000));
    RecordProperty("peak_mb_after_2gib_xz_bomb", std::to_string(after_bomb / 1000000));
    std::printf("host peak memory: %llu MB after the 1 GiB plain log, %llu MB after the xz bomb (%zu bytes -> 2 GiB)\n",
                (unsigned long long)(after_plain / 1000000), (unsigned long long)(after_bomb / 1000000), bomb.size());
}

TEST(PageTransport, ACancelDuringAFloodIsAnsweredAtOnceAndTheServerSeesTheConnectionEnd) {
    LogServer server({});
    TransportProgram program;
    ASSERT_TRUE(program.ready()) << "the page did not listen";
    auto seen = program.flood({{"url", server.url("/endless")}, {"cancelAfterMs", 1500}});
    const auto answered = Clock::now();
    ASSERT_TRUE(seen.is_object()) << seen;
    EXPECT_GT(seen["bytesAtCancel"].get<std::uint64_t>(), 0u) << "the log was not flowing when it was cancelled";
    // Held behind what was queued for the page, a cancel took about two minutes; at once is well under ten
    // seconds even on a loaded machine.
    EXPECT_LT(seen["cancelMs"].get<double>(), 10000.0) << seen;
    std::printf("cancel answered in the page after %.1f ms\n", seen["cancelMs"].get<double>());
    // The connection ends with the cancel, not once the body would have ended (it never does).
    EXPECT_TRUE(server.all_closed_by(answered + ombrix::testing::kWorkLimit));
    auto connections = server.connections();
    ASSERT_EQ(connections.size(), 1u);
    EXPECT_LT(connections[0].sent, 16 * kGiB);
    // The program goes on serving its page.
    auto again = program.flood({{"url", server.url("/endless")}, {"cancelAfterMs", 200}});
    EXPECT_TRUE(again.is_object() && again.contains("cancelMs")) << again;
}

TEST(PageTransport, APageThatStallsInItsFirstMessageGetsTheWholeLogLate) {
    const std::uint64_t log_size = 200 * kMiB;
    const std::string xz = xz_of(log_size, false);
    LogServer server({{"/run.wpilogxz", xz}});
    TransportProgram program;
    ASSERT_TRUE(program.ready()) << "the page did not listen";
    // Longer than any short-lived hand-over of a frame could wait for its page.
    auto seen = program.flood({{"url", server.url("/run.wpilogxz")}, {"stallFirstMs", 65000}});
    expect_whole(seen, log_size, xz.size());
    EXPECT_LT(peak_memory(program.pid()), kMemoryLimit);
}

TEST(PageTransport, ClosingTheWindowDuringAFloodEndsTheProgramPromptly) {
    LogServer server({});
    TransportProgram program;
    ASSERT_TRUE(program.ready()) << "the page did not listen";
    auto seen = program.flood({{"url", server.url("/endless")}, {"answerAfterMs", 1500}});
    ASSERT_TRUE(seen.is_object()) << seen;
    EXPECT_GT(seen["bytes"].get<std::uint64_t>(), 0u) << "the log was not flowing";
    auto windows = shown_windows(program.pid());
    ASSERT_EQ(windows.size(), 1u);
    const auto asked = Clock::now();
    ASSERT_TRUE(request_close(windows[0].id));
    auto ended = program.program().wait_for(std::chrono::seconds(20));
    ASSERT_TRUE(ended.has_value()) << "the program did not end";
    EXPECT_EQ(ended->code, 0);
    const double seconds = std::chrono::duration<double>(Clock::now() - asked).count();
    std::printf("the program ended %.2f s after its window was asked to close\n", seconds);
    EXPECT_LT(seconds, 10.0);
    EXPECT_TRUE(server.all_closed_by(Clock::now() + ombrix::testing::kWorkLimit));
}

}  // namespace ombrix::transport_test
