#include "src/lib/part_room.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "framework/web_extension/memfd.hpp"

namespace ombrix::files {
namespace {

namespace memfd = framework::memfd;

// Bytes written through the room, in steps that cross parts and outgrow the room twice, arrive as
// sealed parts at their offsets, the last cut to its size, together the bytes as written.
TEST(PartRoom, HandsOnSealedPartsThatTogetherHoldTheBytesAcrossGrowth) {
    const std::size_t part = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<std::pair<std::size_t, UniqueFd>> handed;
    PartRoom room(part + 1, part, [&](std::size_t offset, UniqueFd file) { handed.emplace_back(offset, std::move(file)); });
    ASSERT_TRUE(room.ready());
    std::vector<std::uint8_t> written;
    std::size_t used = 0;
    for (std::size_t step : {100u, 4000u, 5000u, 3000u, 1u}) {
        step = std::min(step, part * 4);
        // One byte more than the step keeps, which must never be handed on.
        while (used + step + 1 > room.capacity()) ASSERT_TRUE(room.grow(used));
        std::uint8_t* out = room.room(used, step + 1);
        ASSERT_NE(out, nullptr);
        for (std::size_t i = 0; i < step; ++i) out[i] = static_cast<std::uint8_t>((used + i) * 7 + 3);
        out[step] = 0xEE;
        for (std::size_t i = 0; i < step; ++i) written.push_back(out[i]);
        used += step;
        room.decoded(used);
    }
    auto tail = room.tail();
    ASSERT_TRUE(tail.has_value());
    if (*tail) handed.emplace_back(used / part * part, std::move(*tail));
    std::vector<std::uint8_t> received;
    for (auto& [offset, file] : handed) {
        EXPECT_EQ(offset, received.size());
        EXPECT_TRUE(memfd::is_sealed(file.get()));
        std::vector<std::uint8_t> bytes;
        ASSERT_TRUE(memfd::read_whole(file.get(), bytes));
        received.insert(received.end(), bytes.begin(), bytes.end());
    }
    EXPECT_EQ(received, written);
}

}  // namespace
}  // namespace ombrix::files
