// Many calls with raw bodies at once, in a program whose limit on open descriptors is the common 1024:
// every one is answered and the page stays alive. The program's descriptors and memory while they run
// are recorded.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/page_life/support.hpp"

namespace ombrix::page_life_test {
namespace {

TEST(Bodies, TenThousandCallsWithMegabyteBodiesAtALimitOf1024AllAnswer) {
    constexpr int kCalls = 10000;
    constexpr int kSize = 1 << 20;
    Program program({{1024, 1024}});
    ASSERT_TRUE(program.started());
    json first = program.page_when_ready();
    ASSERT_TRUE(first.is_object()) << "the page did not answer; the program wrote:\n" << program.errors();
    auto limit = open_file_limit(program.pid());
    ASSERT_TRUE(limit);
    ASSERT_EQ(limit->second, 1024);
    auto pages = web_processes(program.pid());
    ASSERT_FALSE(pages.empty());

    // The program's descriptors and memory, sampled while the calls run.
    std::atomic<bool> done{false};
    std::size_t most_fds = 0;
    long most_rss = 0;
    std::thread sampler([&] {
        while (!done) {
            most_fds = std::max(most_fds, open_descriptors(program.pid()));
            most_rss = std::max(most_rss, status_kib(program.pid(), "VmRSS"));
            std::this_thread::sleep_for(20ms);
        }
    });
    const fs::path written = program.sandbox().path("tmp") / "burst.bin";
    auto start = std::chrono::steady_clock::now();
    // Bounded by the work: 10 GiB copied three times over, on a loaded machine.
    json burst = program.write_bodies(written, kCalls, kSize, 600s);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();

    std::cout << "calls: " << kCalls << " of " << kSize << " bytes in " << took << " s; program: at most " << most_fds
              << " descriptors, " << most_rss / 1024 << " MiB resident (high-water mark "
              << status_kib(program.pid(), "VmHWM") / 1024 << " MiB)\n";
    ::testing::Test::RecordProperty("most_descriptors", std::to_string(most_fds));
    ::testing::Test::RecordProperty("most_resident_mib", std::to_string(most_rss / 1024));
    ::testing::Test::RecordProperty("seconds", std::to_string(took));

    ASSERT_TRUE(burst.contains("ok")) << burst << "\nthe program wrote:\n" << program.errors();
    EXPECT_EQ(burst["ok"]["answered"], kCalls) << burst;
    EXPECT_EQ(burst["ok"]["errors"], json::object()) << burst;
    EXPECT_EQ(fs::file_size(written), std::uintmax_t(kSize));
    // The same page in the same web process, alive.
    json after = program.run("page:page");
    ASSERT_TRUE(after.contains("ok")) << after;
    EXPECT_EQ(after["ok"]["mark"], first["mark"]);
    for (pid_t pid : pages) EXPECT_TRUE(testing::process_runs(pid)) << "web process " << pid << " ended";
    EXPECT_EQ(program.errors().find("web process"), std::string::npos) << program.errors();
}

// Only a few bodies are on their way to the host at a time; the calls behind them wait with the bytes
// they were made with, not with what the page's array holds when their turn comes.
TEST(Bodies, ACallThatWaitsSendsTheBytesItWasMadeWith) {
    constexpr int kCalls = 64;
    constexpr int kSize = 64 * 1024;
    Program program;
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.page_when_ready().is_object()) << "the page did not answer; the program wrote:\n" << program.errors();
    const fs::path folder = program.sandbox().path("tmp");
    json seen = program.run("page:changing", {{"count", kCalls}, {"size", kSize}, {"folder", folder.string()}});
    ASSERT_EQ(seen, json({{"ok", {{"answered", kCalls}, {"errors", json::object()}}}})) << seen;
    for (int i = 0; i < kCalls; ++i) {
        SCOPED_TRACE(i);
        std::ifstream in(folder / ("body-" + std::to_string(i)), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_EQ(bytes.size(), std::size_t(kSize));
        EXPECT_EQ(std::uint8_t(bytes[0]), i);
    }
}

}  // namespace
}  // namespace ombrix::page_life_test
