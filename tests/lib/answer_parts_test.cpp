// A log going to the page in parts, with the page standing in for by a sink that takes its time: the
// host keeps only a few parts at once, so the decoder must wait for room, and every byte must still
// arrive at its place.

#include "src/files/answer_parts.hpp"

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "framework/web_extension/memfd.hpp"
#include "tests/lib/support.hpp"

namespace ombrix::files {
namespace {

namespace memfd = framework::memfd;
using test_support::ByteVector;

// Keeps each part it is given, after a pause; refuses every part from the `refuse_from`th on.
class SlowSink : public framework::RawPartSink {
public:
    explicit SlowSink(std::size_t refuse_from = SIZE_MAX) : m_refuse_from(refuse_from) {}

    bool send(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t) override {
        if (parts.size() >= m_refuse_from) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        EXPECT_FALSE(parts.contains(offset)) << offset;
        parts[offset] = ByteVector(bytes.begin(), bytes.end());
        return true;
    }
    bool finish() override { return true; }

    // The parts laid end to end; empty where one is missing or overlaps another.
    ByteVector joined() const {
        ByteVector all;
        for (const auto& [offset, bytes] : parts) {
            if (offset != all.size()) return {};
            all.insert(all.end(), bytes.begin(), bytes.end());
        }
        return all;
    }

    std::map<std::uint64_t, ByteVector> parts;

private:
    std::size_t m_refuse_from;
};

// More than a round of the ring, and a bit.
ByteVector long_log() {
    return test_support::log_like_bytes(AnswerParts::kRingParts * AnswerParts::kPart * 5 / 4 + 4321);
}

TEST(AnswerParts, AWaitingPageGetsEveryPartOfALogLongerThanTheRing) {
    test_support::TempDir dir;
    auto data = long_log();
    const std::pair<const char*, ByteVector> cases[] = {
        {"one block", test_support::xz_compress(data, 0)},
        {"many blocks", test_support::xz_compress_blocks(data, 5'000'000, 0)},
    };
    for (const auto& [name, xz] : cases) {
        SCOPED_TRACE(name);
        test_support::write_bytes(dir / "log.xz", xz);
        auto sink = std::make_shared<SlowSink>();
        AnswerParts parts(sink);
        auto answer = parts.finish(read_log({dir / "log.xz"}, &parts));
        ASSERT_EQ(answer.kind, framework::Answer::Kind::RawParts);
        EXPECT_EQ(answer.size, data.size());
        EXPECT_EQ(sink->parts.size(), (data.size() + AnswerParts::kPart - 1) / AnswerParts::kPart);
        EXPECT_TRUE(sink->joined() == data);
    }
}

TEST(AnswerParts, APageThatStopsTakingPartsStopsTheDecoder) {
    test_support::TempDir dir;
    auto data = long_log();
    test_support::write_bytes(dir / "log.xz", test_support::xz_compress(data, 0));
    auto sink = std::make_shared<SlowSink>(3);
    AnswerParts parts(sink);
    auto answer = parts.finish(read_log({dir / "log.xz"}, &parts));
    ASSERT_EQ(answer.kind, framework::Answer::Kind::Error);
    EXPECT_EQ(answer.value, "the page did not take the log");
    EXPECT_EQ(sink->parts.size(), 3u);
}

}  // namespace
}  // namespace ombrix::files
