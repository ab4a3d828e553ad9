// Many raw answers at once, in a program whose limit on open descriptors is low: each answer reaches the
// web process as a memory file, a descriptor there until the page has taken it, so answers wait their
// turn rather than take the web process past its limit. Every one arrives, whole, and the page lives on.

#include <lzma.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/page_life/support.hpp"

namespace ombrix::page_life_test {
namespace {

// The test pattern the page checks: byte p is (p * 7 + (p >> 13)) & 255.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t p = 0; p < size; ++p) bytes[p] = std::uint8_t((p * 7 + (p >> 13)) & 255);
    return bytes;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// The bytes as an xz file of one stream with its index, which read_log answers in parts.
std::vector<std::uint8_t> xz_of(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> out(lzma_stream_buffer_bound(bytes.size()));
    std::size_t used = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(0, LZMA_CHECK_CRC64, nullptr, bytes.data(), bytes.size(), out.data(), &used, out.size()),
              LZMA_OK);
    out.resize(used);
    return out;
}

// Has the page make `count` calls of the command at once and checks that each answered with `size`
// pattern bytes, in the same page, its web process alive and nothing said of it ending.
void expect_all_arrive(const Program& program, int count, const std::string& command, const fs::path& file,
                       std::size_t size) {
    json first = program.page_when_ready();
    ASSERT_TRUE(first.is_object()) << "the page did not answer; the program wrote:\n" << program.errors();
    auto pages = web_processes(program.pid());
    ASSERT_FALSE(pages.empty());

    json seen = program.run("page:calls",
                            {{"count", count}, {"command", command}, {"args", {{"path", file.string()}}}, {"pattern", true}},
                            600s);
    ASSERT_TRUE(seen.contains("ok")) << seen << "\nthe program wrote:\n" << program.errors();
    EXPECT_EQ(seen["ok"]["errors"], json::object()) << seen;
    EXPECT_EQ(seen["ok"]["answered"], count) << seen;
    EXPECT_EQ(seen["ok"]["bytes"], std::uint64_t(count) * size) << seen;
    EXPECT_EQ(seen["ok"]["bad"], 0) << seen;

    json after = program.run("page:page");
    ASSERT_TRUE(after.contains("ok")) << after;
    EXPECT_EQ(after["ok"]["mark"], first["mark"]) << "the page was loaded again";
    for (pid_t pid : pages) EXPECT_TRUE(testing::process_runs(pid)) << "web process " << pid << " ended";
    EXPECT_EQ(program.errors().find("web process"), std::string::npos) << program.errors();
}

TEST(Answers, TwoThousandRawAnswersAtALimitOf1024AllArrive) {
    constexpr std::size_t kSize = 64 * 1024;
    Program program({{1024, 1024}});
    ASSERT_TRUE(program.started());
    const fs::path file = program.sandbox().path("work") / "small.bin";
    write_file(file, pattern(kSize));
    expect_all_arrive(program, 2000, "read_file", file, kSize);
}

TEST(Answers, FortyLogsAnsweredInPartsAtALimitOf256AllArrive) {
    constexpr std::size_t kSize = 64u << 20;
    Program program({{256, 256}});
    ASSERT_TRUE(program.started());
    const fs::path file = program.sandbox().path("work") / "run.wpilogxz";
    write_file(file, xz_of(pattern(kSize)));
    expect_all_arrive(program, 40, "read_log", file, kSize);
}

}  // namespace
}  // namespace ombrix::page_life_test
