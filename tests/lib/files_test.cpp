#include "src/lib/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "tests/lib/support.hpp"

namespace ombrix::files {
namespace {

using test_support::ByteVector;
using test_support::TempDir;
using test_support::bytes_of;
using test_support::log_like_bytes;
using test_support::write_bytes;
using test_support::xz_compress;

bool is_prefix(const ByteVector& part, const ByteVector& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Offset of the block's integrity check: the 8 bytes just before the index, which the stream footer
// locates through its backward size.
std::size_t check_offset(const ByteVector& xz) {
    std::size_t footer = xz.size() - 12;
    std::uint32_t backward = xz[footer + 4] | xz[footer + 5] << 8 | xz[footer + 6] << 16 | xz[footer + 7] << 24;
    std::size_t index_size = (static_cast<std::size_t>(backward) + 1) * 4;
    return footer - index_size - 8;
}

TEST(ReadLog, AnswersPlainFilesByteForByte) {
    TempDir dir;
    struct Case {
        const char* name;
        ByteVector bytes;
    };
    const Case cases[] = {
        {"empty", {}},
        {"one byte of the magic", {0xFD}},
        {"five bytes of the magic", {0xFD, 0x37, 0x7A, 0x58, 0x5A}},
        {"wpilog header", bytes_of("WPILOG\x00\x01")},
        {"larger than the first read", log_like_bytes(100'000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "log", c.bytes);
        auto answer = read_log({dir / "log"});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.bytes);
    }
}

TEST(ReadLog, DecodesTheFirstXzStreamOnly) {
    TempDir dir;
    auto first = log_like_bytes(300'000);
    auto second = bytes_of("a second stream that must not be answered");
    auto xz = xz_compress(first);
    auto tail = xz_compress(second);
    xz.insert(xz.end(), tail.begin(), tail.end());
    write_bytes(dir / "two.wpilogxz", xz);
    auto answer = read_log({dir / "two.wpilogxz"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, first);
}

TEST(ReadLog, DecodesASmallXzFile) {
    TempDir dir;
    auto data = bytes_of("small log");
    write_bytes(dir / "small.wpilogxz", xz_compress(data));
    auto answer = read_log({dir / "small.wpilogxz"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, data);
}

TEST(ReadLog, AnswersWhatDecodedBeforeACutAsSuccess) {
    TempDir dir;
    auto data = log_like_bytes(1'000'000);
    auto xz = xz_compress(data, 0);
    xz.resize(xz.size() / 2);
    write_bytes(dir / "cut.wpilogxz", xz);
    auto answer = read_log({dir / "cut.wpilogxz"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_GT(answer->size(), 0u);
    EXPECT_LT(answer->size(), data.size());
    EXPECT_TRUE(is_prefix(*answer, data));
}

TEST(ReadLog, AnswersWhatDecodedBeforeABadIntegrityCheck) {
    TempDir dir;
    auto data = log_like_bytes(1'000'000);
    auto xz = xz_compress(data, 0);
    xz[check_offset(xz)] ^= 0xFF;
    write_bytes(dir / "check.wpilogxz", xz);
    auto answer = read_log({dir / "check.wpilogxz"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_GT(answer->size(), 0u);
    EXPECT_LT(answer->size(), data.size());
    EXPECT_TRUE(is_prefix(*answer, data));
}

TEST(ReadLog, FailsWhenNothingDecodes) {
    TempDir dir;
    ByteVector magic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    auto whole = xz_compress(bytes_of("small log"));

    auto cut_early = xz_compress(log_like_bytes(100'000));
    cut_early.resize(20);

    auto damaged_header = whole;
    damaged_header[9] ^= 0xFF;  // inside the stream header's CRC32

    auto small_bad_check = whole;
    small_bad_check[check_offset(small_bad_check)] ^= 0xFF;

    struct Case {
        const char* name;
        ByteVector bytes;
        const char* error;
    };
    const Case cases[] = {
        {"only the magic", magic, "Couldn't decompress it: premature eof"},
        {"cut before the first decoded byte", cut_early, "Couldn't decompress it: premature eof"},
        {"damaged stream header", damaged_header, "Couldn't decompress it: lzma data error"},
        {"bad check in a one-step file", small_bad_check, "Couldn't decompress it: lzma data error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "bad", c.bytes);
        auto answer = read_log({dir / "bad"});
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }
}

TEST(ReadCommands, FailWithTheSystemTextOnMissingPathsFoldersAndNuls) {
    TempDir dir;
    const std::string missing = dir / "missing";
    const std::string folder = dir.path().string();
    const std::string nul = dir / std::string("a\0b", 3);
    struct Case {
        std::string path;
        const char* error;
    };
    const Case cases[] = {
        {missing, "No such file or directory (os error 2)"},
        {folder, "Is a directory (os error 21)"},
        {nul, "strings passed to WinAPI cannot contain NULs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(read_log({c.path}).error(), c.error);
        EXPECT_EQ(read_file({c.path}).error(), c.error);
        EXPECT_EQ(read_file_range({c.path, 0, 10}).error(), c.error);
    }
}

TEST(ReadFile, AnswersTheWholeFileWithoutDecoding) {
    TempDir dir;
    auto xz = xz_compress(log_like_bytes(50'000));
    write_bytes(dir / "log.wpilogxz", xz);
    auto answer = read_file({dir / "log.wpilogxz"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, xz);
}

TEST(ReadFile, ReadsRelativeToTheCurrentFolder) {
    TempDir dir;
    write_bytes(dir / "rel.txt", bytes_of("relative"));
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    auto answer = read_file({"rel.txt"});
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, bytes_of("relative"));
}

TEST(ReadFileRange, AnswersAtMostLengthBytesFromOffset) {
    TempDir dir;
    write_bytes(dir / "f", bytes_of("0123456789"));
    struct Case {
        std::uint64_t offset, length;
        const char* expected;
    };
    const Case cases[] = {
        {0, 10, "0123456789"}, {2, 3, "234"},  {7, 100, "789"}, {10, 5, ""},
        {50, 5, ""},           {3, 0, ""},     {0, std::uint64_t(-1) >> 1, "0123456789"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.offset) + "+" + ::testing::PrintToString(c.length));
        auto answer = read_file_range({dir / "f", c.offset, c.length});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(std::string(answer->begin(), answer->end()), c.expected);
    }
}

TEST(ReadFileRange, RefusesOffsetsThatAreNegativeFilePositions) {
    TempDir dir;
    write_bytes(dir / "f", bytes_of("0123456789"));
    EXPECT_EQ(read_file_range({dir / "f", std::uint64_t(1) << 63, 1}).error(), "Invalid argument (os error 22)");
}

class RecordingScope : public AssetScope {
public:
    Status allow_file(const std::string& path) override {
        allowed.push_back(path);
        return {};
    }
    std::vector<std::string> allowed;
};

TEST(AllowVideo, AdmitsFilesAndLinksToFiles) {
    TempDir dir;
    write_bytes(dir / "clip.mp4", bytes_of("video"));
    ASSERT_EQ(symlink((dir / "clip.mp4").c_str(), (dir / "link.mp4").c_str()), 0);
    RecordingScope scope;
    EXPECT_TRUE(allow_video(scope, {dir / "clip.mp4"}).has_value());
    EXPECT_TRUE(allow_video(scope, {dir / "clip.mp4"}).has_value());
    EXPECT_TRUE(allow_video(scope, {dir / "link.mp4"}).has_value());
    EXPECT_EQ(scope.allowed, (std::vector<std::string>{dir / "clip.mp4", dir / "clip.mp4", dir / "link.mp4"}));
}

TEST(AllowVideo, RefusesWhatIsNoFile) {
    TempDir dir;
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "broken").c_str()), 0);
    RecordingScope scope;
    for (std::string path : {dir / "missing", dir.path().string(), dir / "broken", std::string("a\0b", 3)}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(allow_video(scope, {path}).error(), path + " isn't a file");
    }
    EXPECT_TRUE(scope.allowed.empty());
}

}  // namespace
}  // namespace ombrix::files
