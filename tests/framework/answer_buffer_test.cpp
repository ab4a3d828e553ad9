// The answer buffer: what commands write raw answers into. Its bytes, however written, are the answer's;
// in a memory file the answer is that file, sealed and holding no more memory than its bytes.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "framework/answer_buffer.hpp"
#include "framework/web_extension/memfd.hpp"

using namespace ombrix;
using namespace ombrix::framework;

namespace {

Bytes pattern(std::size_t size, int seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t((i * 13 + i / 509 + seed) & 0xff);
    return bytes;
}

// The answer's bytes as the page would receive them, checking that a file is sealed and holds no
// memory beyond its last page.
Bytes bytes_of(Answer answer, bool in_file) {
    if (!in_file) {
        EXPECT_EQ(answer.kind, Answer::Kind::Raw);
        return std::move(answer.bytes);
    }
    EXPECT_EQ(answer.kind, Answer::Kind::RawFile);
    if (answer.kind != Answer::Kind::RawFile) return {};
    int fd = answer.file->get();
    EXPECT_TRUE(memfd::is_sealed(fd));
    struct stat info {};
    EXPECT_EQ(::fstat(fd, &info), 0);
    EXPECT_LE(std::uint64_t(info.st_blocks) * 512, (std::uint64_t(info.st_size) + 4095) / 4096 * 4096);
    Bytes bytes;
    EXPECT_TRUE(memfd::read_whole(fd, bytes));
    return bytes;
}

// A memory file holding `bytes`, positioned at its start.
UniqueFd source_of(const Bytes& bytes) {
    UniqueFd fd(memfd::create("source"));
    EXPECT_TRUE(memfd::write_all(fd.get(), bytes.data(), bytes.size()));
    ::lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

}  // namespace

TEST(AnswerBuffer, AppendedBytesAreTheAnswerInAFileOrInMemory) {
    // Appends of these sizes, one after another: none, one, a first one followed by ones that outgrow
    // the room made so far, and many small ones.
    const std::vector<std::vector<std::size_t>> cases = {
        {}, {0}, {1}, {5'000'003}, {4097, 3u << 20, 7, 9u << 20}, std::vector<std::size_t>(3000, 333)};
    for (bool in_file : {true, false}) {
        for (const auto& appends : cases) {
            SCOPED_TRACE(testing::Message() << "in_file " << in_file << ", appends " << appends.size());
            AnswerBuffer buffer(in_file);
            ASSERT_EQ(buffer.in_file(), in_file);
            Bytes expected;
            int seed = 0;
            for (auto size : appends) {
                auto part = pattern(size, seed++);
                ASSERT_TRUE(buffer.append(part));
                expected.insert(expected.end(), part.begin(), part.end());
            }
            EXPECT_EQ(buffer.size(), expected.size());
            EXPECT_EQ(bytes_of(buffer.answer(), in_file), expected);
            EXPECT_EQ(buffer.size(), 0u);
        }
    }
}

TEST(AnswerBuffer, ReadsAFileToItsEndOrToTheLimit) {
    auto data = pattern(3'000'001, 5);
    struct Case {
        std::uint64_t limit, expected, skip;  // skip: where the source stands when read
        std::size_t size;
    };
    const Case cases[] = {
        {UINT64_MAX, data.size(), 0, data.size()},  // as the file's size foretold
        {UINT64_MAX, 0, 0, data.size()},            // nothing foretold
        {UINT64_MAX, 100u << 20, 0, data.size()},   // more foretold than comes
        {1000, data.size(), 17, 1000},              // the limit ends it
        {0, 0, 0, 0},
        {UINT64_MAX, 0, data.size(), 0},            // at the file's end already
    };
    for (bool in_file : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "in_file " << in_file << ", limit " << c.limit << ", skip " << c.skip);
            auto source = source_of(data);
            ::lseek(source.get(), off_t(c.skip), SEEK_SET);
            AnswerBuffer buffer(in_file);
            ASSERT_TRUE(buffer.append(std::string_view("head")));
            auto read = buffer.read_from(source.get(), c.limit, c.expected);
            ASSERT_TRUE(read) << read.error();
            EXPECT_EQ(*read, c.size);
            // The source is left just past what was read.
            EXPECT_EQ(::lseek(source.get(), 0, SEEK_CUR), off_t(c.skip + c.size));
            Bytes expected{'h', 'e', 'a', 'd'};
            expected.insert(expected.end(), data.begin() + long(c.skip), data.begin() + long(c.skip + c.size));
            EXPECT_EQ(bytes_of(buffer.answer(), in_file), expected);
        }
    }
}

TEST(AnswerBuffer, ReadsWhatTheSystemCannotCopyFileToFile) {
    // A socket cannot be the source of a file-to-file copy: it is read through a buffer instead.
    auto data = pattern(1'000'003, 9);
    for (bool in_file : {true, false}) {
        SCOPED_TRACE(in_file);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd reader(ends[0]), writer(ends[1]);
        std::thread feed([&] {
            memfd::write_all(writer.get(), data.data(), data.size());
            ::shutdown(writer.get(), SHUT_WR);
        });
        AnswerBuffer buffer(in_file);
        auto read = buffer.read_from(reader.get());
        feed.join();
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, data.size());
        EXPECT_EQ(bytes_of(buffer.answer(), in_file), data);
    }
}

TEST(AnswerBuffer, AFailedReadKeepsWhatCameBeforeIt) {
    for (bool in_file : {true, false}) {
        SCOPED_TRACE(in_file);
        AnswerBuffer buffer(in_file);
        ASSERT_TRUE(buffer.append(std::string_view("kept")));
        UniqueFd write_only(memfd::create("write-only"));
        int fd = ::open(("/proc/self/fd/" + std::to_string(write_only.get())).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        UniqueFd unreadable(fd);
        auto read = buffer.read_from(unreadable.get());
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "Bad file descriptor (os error 9)");
        EXPECT_EQ(bytes_of(buffer.answer(), in_file), (Bytes{'k', 'e', 'p', 't'}));
    }
}

TEST(AnswerBuffer, TakenBytesAreTheSameFromAFile) {
    auto data = pattern(70'001, 3);
    for (bool in_file : {true, false}) {
        AnswerBuffer buffer(in_file);
        ASSERT_TRUE(buffer.append(data));
        auto taken = buffer.take_bytes();
        ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, data);
    }
}
