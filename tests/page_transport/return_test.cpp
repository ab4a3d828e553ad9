// A page that goes to an outside page in the middle of a stream and comes back from the back/forward
// cache, with busy processes beside the program as on a loaded machine: the stream goes on and arrives
// whole, or it ends with an error; it never ends with a done frame after a log with bytes missing.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/page_transport/support.hpp"

namespace ombrix::transport_test {
namespace {

// Processes that keep processors busy for as long as this lives, as other programs of a loaded machine
// do; they end with it.
class BusyProcessors {
public:
    explicit BusyProcessors(int count) {
        for (int i = 0; i < count; ++i) {
            process::Command spin;
            spin.program = "/bin/sh";
            spin.args = {"-c", "while :; do :; done"};
            m_spinning.push_back(std::make_unique<Running>(spin));
        }
    }

private:
    std::vector<std::unique_ptr<Running>> m_spinning;
};

constexpr std::uint64_t kPacedSize = 60000000;

// What a stream across a return may show: the whole log, in order, then done; or an error.
void expect_whole_or_failed(const json& seen, std::uint64_t size) {
    ASSERT_TRUE(seen.is_object()) << seen;
    // The document went and came back from the cache; else this run tried nothing.
    EXPECT_EQ(seen["restored"], 1) << seen;
    if (!seen["error"].is_null()) return;
    EXPECT_EQ(seen["last"], 1) << seen;
    EXPECT_EQ(seen["bytes"], size) << seen;
    EXPECT_EQ(seen["received"], size) << seen;
    EXPECT_EQ(seen["bad"], 0) << seen;
    EXPECT_EQ(seen["misplaced"], 0) << seen;
}

TEST(PageReturn, AStreamAcrossAReturnFromTheCacheArrivesWholeOrEndsWithAnErrorNeverShort) {
    BusyProcessors busy(4);
    LogServer server({});
    TransportProgram program;
    ASSERT_TRUE(program.ready()) << "the page did not listen";
    int whole = 0, failed = 0;
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        auto seen = program.flood({{"url", server.url("/paced")},
                                   {"awayAtMs", 2000},
                                   {"awayUrl", server.url("/away.html")},
                                   {"checkCounts", true}});
        expect_whole_or_failed(seen, kPacedSize);
        if (!seen.is_object()) continue;
        if (!seen["error"].is_null()) {
            ++failed;
            std::printf("run %d ended with: %s\n", run, seen["error"].dump().c_str());
        } else if (seen["bytes"] == kPacedSize && seen["bad"] == 0) {
            ++whole;
        }
    }
    std::printf("across a return beside busy processes: %d whole, %d ended with an error\n", whole, failed);
}

TEST(PageReturn, AFloodAcrossAReturnFromTheCacheKeepsFlowing) {
    BusyProcessors busy(4);
    LogServer server({});
    TransportProgram program;
    ASSERT_TRUE(program.ready()) << "the page did not listen";
    const auto started = Clock::now();
    auto seen = program.flood(
        {{"url", server.url("/plain")}, {"awayAtMs", 2000}, {"awayUrl", server.url("/away.html")}, {"checkCounts", true}});
    expect_whole(seen, kGiB, kGiB);
    EXPECT_EQ(seen["restored"], 1) << seen;
    EXPECT_EQ(seen["misplaced"], 0) << seen;
    std::printf("1 GiB across a return: %.1f s\n", std::chrono::duration<double>(Clock::now() - started).count());
    EXPECT_LT(peak_memory(program.pid()), kMemoryLimit);
}

}  // namespace
}  // namespace ombrix::transport_test
