/*
 * Writes small plain, compressed, damaged and special files into a temporary folder, passes their
 * paths to the read commands and to allow_video, and compares the bytes or the exact error text
 * that comes back. The read_log tests form two halves: damage after some output is still a success
 * with a shortened answer, while damage before any output is an error. Failures that a file can't
 * produce come from a decoder that stalls and from a system call filter set in a child process.
 * Reads of FIFOs and devices run under a time limit, so that a read that blocks is reported. The
 * current folder, the stall limit and the filter are process-wide state, so the order of setting
 * and restoring them matters.
 */
#include "src/lib/files.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>

#include <gtest/gtest.h>

#include "tests/lib/support.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/special_files.hpp"

namespace ombrix::files {
namespace {

using test_support::ByteVector;
using test_support::TempDir;
using test_support::bytes_of;
using test_support::check_offset;
using test_support::index_range;
using test_support::with_index_size;
using test_support::log_like_bytes;
using test_support::write_bytes;
using test_support::xz_compress;
using test_support::xz_compress_blocks;
using test_support::xz_streaming_decode;

// The size test must come first: std::equal takes its length from `part` and would read past the
// end of a shorter `whole`. An empty `part` is a prefix of anything, so callers check separately
// that something was answered.
bool is_prefix(const ByteVector& part, const ByteVector& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A file is decoded on account of its content, not its name. The five-byte case lacks the last of
// the six magic bytes used in FailsWhenNothingDecodes, so it comes back unchanged, whereas all six
// alone give a premature eof.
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

// The xz format lets streams follow one another in a file, and both here are whole. The answer
// must end with the 300'000 bytes of the first, with neither the second log nor an error for the
// bytes left over.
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

// 3'000'000 bytes in blocks of 100'000 make 30 blocks. Comparing the whole answer also covers
// their order: blocks finished out of turn must still be joined in the order of the file.
TEST(ReadLog, DecodesALogOfManyBlocksOnSeveralThreads) {
    TempDir dir;
    auto data = log_like_bytes(3'000'000);
    write_bytes(dir / "blocks.wpilogxz", xz_compress_blocks(data, 100'000));
    auto answer = read_log({dir / "blocks.wpilogxz"});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, data);
}

TEST(ReadLog, AnswersWhatDecodedBeforeTheDamageAsSuccess) {
    TempDir dir;
    auto data = log_like_bytes(1'000'000);
    auto single = xz_compress(data, 0);
    auto blocks = xz_compress_blocks(data, 100'000);

    // These helpers take the file by value, so `single` and `blocks` stay whole for the cases that
    // follow. An XOR with a nonzero mask changes the byte whatever it was, so the damage can't
    // turn out to be none.
    auto cut = [](ByteVector xz, std::size_t size) { xz.resize(size); return xz; };
    auto bad_check = [](ByteVector xz) { xz[check_offset(xz)] ^= 0xFF; return xz; };
    auto bad_index = [](ByteVector xz) { xz[index_range(xz).first + 3] ^= 0x01; return xz; };
    auto bad_middle = [](ByteVector xz) { xz[xz.size() / 2] ^= 0xFF; return xz; };

    // Every answer is a prefix of what the decoder yields. `exact`: it is all that liblzma's own
    // decoder yields from the file given at once. `shorter`: it lacks at least the end of the log.
    struct Case {
        const char* name;
        ByteVector xz;
        bool exact, shorter;
    };
    // A false in either column leaves the point open: with `shorter` false the answer may be the
    // whole log or less. The two cases with a wrong size in the index hold a log of 1'000'000
    // bytes, so an index that claims 2'000'000 must not lead to an answer padded beyond what
    // really decodes.
    const Case cases[] = {
        {"cut in half", cut(single, single.size() / 2), true, true},
        {"cut inside its index", cut(single, single.size() - 30), true, false},
        {"many blocks cut in half", cut(blocks, blocks.size() / 2), true, true},
        {"bad integrity check", bad_check(single), false, true},
        {"many blocks with a bad check in the last", bad_check(blocks), false, true},
        {"many blocks with damage in the middle", bad_middle(blocks), false, true},
        {"damaged index", bad_index(single), false, false},
        {"many blocks with a damaged index", bad_index(blocks), false, false},
        {"index telling more than the log holds", with_index_size(single, 2'000'000), false, false},
        {"index telling less than the log holds", with_index_size(single, 500'000), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / "damaged.wpilogxz", c.xz);
        auto answer = read_log({dir / "damaged.wpilogxz"});
        ASSERT_TRUE(answer.has_value()) << answer.error();
        // is_prefix accepts an empty answer, so without this line a read that gave nothing would
        // pass.
        EXPECT_GT(answer->size(), 0u);
        // What decoded of a damaged block before the decoder noticed is not always the log's bytes.
        EXPECT_TRUE(is_prefix(*answer, xz_streaming_decode(c.xz, data.size())));
        if (c.exact) {
            EXPECT_EQ(*answer, xz_streaming_decode(c.xz, data.size()));
        }
        if (c.shorter) {
            EXPECT_LT(answer->size(), data.size());
        }
    }
}

TEST(ReadLog, FailsWhenNothingDecodes) {
    TempDir dir;
    ByteVector magic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    auto whole = xz_compress(bytes_of("small log"));

    // The xz stream header takes 12 bytes, so a cut at 20 keeps it whole and leaves 8 bytes after
    // it, too few to yield any of the log.
    auto cut_early = xz_compress(log_like_bytes(100'000));
    cut_early.resize(20);

    // The magic takes bytes 0 to 5, the flags 6 and 7, and the CRC32 8 to 11. Changing byte 9
    // keeps the magic, so the file is still taken as xz and fails in the decoder instead of being
    // answered as a plain file.
    auto damaged_header = whole;
    damaged_header[9] ^= 0xFF;  // inside the stream header's CRC32

    // A bad check in the log of 1'000'000 bytes still gives the part before it. This log is so
    // small that no part was given out before the check failed, so the whole read is an error.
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

// liblzma's decoder until it has given `g_stall_from` bytes; from then on it takes nothing and gives
// nothing while input waits.
std::uint64_t g_stall_from = 0;
// The signature is that of lzma_code, which leaves no room for a limit, hence the global that a
// test sets before it reads. The real lzma_code reports LZMA_BUF_ERROR when repeated calls make no
// progress; this one goes on returning LZMA_OK, so the reader has to notice the standstill from
// the counts.
lzma_ret stall_from(lzma_stream* stream, lzma_action action) {
    if (stream->total_out < g_stall_from) return lzma_code(stream, action);
    return LZMA_OK;
}

TEST(ReadLog, ADecoderThatMakesNoProgressIsACorruptStream) {
    TempDir dir;
    auto data = log_like_bytes(1'000'000);
    write_bytes(dir / "log.wpilogxz", xz_compress(data, 0));

    // With 0 the test 0 < 0 fails on the first call, so the real decoder never runs and there is
    // nothing to answer.
    g_stall_from = 0;
    auto nothing = read_log_through({dir / "log.wpilogxz"}, &stall_from);
    ASSERT_FALSE(nothing.has_value());
    EXPECT_EQ(nothing.error(), "Couldn't decompress it: corrupt xz stream");

    // With 1 the first call still decodes, as total_out is 0, and may give far more than one byte.
    // Calls after the first output stall, so the answer is that output, as a success.
    g_stall_from = 1;
    auto some = read_log_through({dir / "log.wpilogxz"}, &stall_from);
    ASSERT_TRUE(some.has_value()) << some.error();
    EXPECT_GT(some->size(), 0u);
    EXPECT_LT(some->size(), data.size());
    EXPECT_TRUE(is_prefix(*some, data));
}

// Makes every size query of this process fail with EIO. Once set, a filter stays for the process's
// life: only a child may call it.
void refuse_size_queries() {
    // Jump counts start from the next instruction. The fstat test is entry 4, and its jump of 3
    // leads to 4 + 1 + 3 = 8, the entry that returns EIO; the next two tests reach it with 2 and
    // 1. An entry added between them and the end needs these counts raised. The architecture is
    // tested first because call numbers mean different calls elsewhere; there everything is
    // allowed.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // PR_SET_NO_NEW_PRIVS must come first, as the kernel refuses a filter from an unprivileged
    // process without it. If either call fails, exit code 2 fails the test, which expects 0;
    // otherwise the reads would run unfiltered.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "no filter");
        std::_Exit(2);
    }
}

// A file whose kind can't be learnt might be a FIFO or a device: it is not read.
TEST(ReadCommandsDeathTest, AnswerAFailedSizeQuery) {
    // The file is made before the child exists. The child reports through stderr and its exit
    // code, since its results can't reach the parent otherwise, and it leaves by _Exit, which runs
    // no destructor, so the folder remains for the parent to remove.
    TempDir dir;
    write_bytes(dir / "log", bytes_of("WPILOG"));
    const std::string path = dir / "log";
    EXPECT_EXIT(
        {
            refuse_size_queries();
            auto log = read_log({path});
            auto file = read_file({path});
            std::fprintf(stderr, "read_log: %s; read_file: %s", log ? "answered" : log.error().c_str(),
                         file ? "answered" : file.error().c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "read_log: Input/output error \\(os error 5\\); read_file: Input/output error \\(os error 5\\)");
}

TEST(ReadCommands, FailWithTheSystemTextOnMissingPathsFoldersAndNuls) {
    TempDir dir;
    const std::string missing = dir / "missing";
    const std::string folder = dir.path().string();
    // The explicit length keeps the NUL and the "b"; from the bare literal the string would end
    // after "a" and name an ordinary missing file.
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

// Runs a read on a thread of its own, so that a FIFO that holds it fails the test instead of hanging it:
// the FIFO's writing end is opened and closed then, which ends the read. Answers the read's error.
template <class F>
std::string bounded_error(const std::string& fifo, F read) {
    // The future of std::async waits for its thread when destroyed, so giving up at the limit
    // isn't enough: the read has to be released first. A read that succeeds comes back as
    // "(answered)", which then fails the caller's comparison with the refusal.
    auto running = std::async(std::launch::async, [read] {
        auto answer = read();
        return answer ? std::string("(answered)") : answer.error();
    });
    if (running.wait_for(ombrix::testing::kWorkLimit) != std::future_status::ready) {
        ADD_FAILURE() << "the read waited on " << fifo;
        // O_NONBLOCK keeps this open from waiting in its turn: with no reader on the FIFO it fails
        // at once. The descriptor closes at the end of this block, before get() below, and the
        // blocked read then sees the end of the file.
        UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    return running.get();
}

TEST(ReadCommands, RefuseWhatIsNoRegularFileAtOnce) {
    TempDir dir;
    // The inner lambdas hold `path` by reference although they run on another thread. That holds
    // because bounded_error doesn't return before the read has ended.
    test_files::for_each_special_kind(dir.path().string(), [](const test_files::SpecialKind& kind, const std::string& path) {
        EXPECT_EQ(bounded_error(path, [&] { return read_log({path}); }), kind.refused);
        EXPECT_EQ(bounded_error(path, [&] { return read_file({path}); }), kind.refused);
        EXPECT_EQ(bounded_error(path, [&] { return read_file_range({path, 0, 1 << 20}); }), kind.refused);
    });
}

// The same kind of file that read_log would decode must come back here still compressed.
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
    // The current folder belongs to the whole process. It is restored before the answer is
    // checked, because a failing ASSERT returns from the test and would leave later tests in a
    // folder that is being removed.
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
    // A range is cut at the end of the file: offset 7 with length 100 gives the three bytes "789".
    // Starting at the end (10) or beyond it (50) is an empty success, not an error. The last
    // length is 2^63 - 1, so a length can't be taken as the number of bytes to expect.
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

// 2^63 is the smallest offset that turns negative as a signed 64-bit file position. It must be an
// error, unlike an offset that merely lies beyond the end, which answers nothing.
TEST(ReadFileRange, RefusesOffsetsThatAreNegativeFilePositions) {
    TempDir dir;
    write_bytes(dir / "f", bytes_of("0123456789"));
    EXPECT_EQ(read_file_range({dir / "f", std::uint64_t(1) << 63, 1}).error(), "Invalid argument (os error 22)");
}

// Records the paths and agrees to each, as an empty Status is a success. A refusal seen in the
// tests below therefore comes from allow_video itself.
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
    // A path admitted twice is passed on twice, and a link is passed on under its own path, not
    // that of its target.
    EXPECT_EQ(scope.allowed, (std::vector<std::string>{dir / "clip.mp4", dir / "clip.mp4", dir / "link.mp4"}));
}

TEST(AllowVideo, RefusesWhatIsNoFile) {
    TempDir dir;
    // The link itself exists but its target doesn't, so the check has to follow links. The link to
    // a device below shows the same: what counts is the kind of the target.
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "broken").c_str()), 0);
    ASSERT_TRUE(test_files::make_fifo(dir / "fifo.mp4"));
    ASSERT_EQ(symlink("/dev/zero", (dir / "zero.mp4").c_str()), 0);
    RecordingScope scope;
    for (std::string path : {dir / "missing", dir.path().string(), dir / "broken", std::string("a\0b", 3),
                             dir / "fifo.mp4", dir / "zero.mp4"}) {
        SCOPED_TRACE(path);
        // The message repeats the path as given, including the NUL in the fourth one, since
        // std::string compares by length and doesn't stop there.
        EXPECT_EQ(allow_video(scope, {path}).error(), path + " isn't a file");
    }
    // One scope serves all the paths, so this single check shows that none of them was passed on
    // before its refusal.
    EXPECT_TRUE(scope.allowed.empty());
}

}  // namespace
}  // namespace ombrix::files
