#include <gtest/gtest.h>

#include "context/icon.hpp"

namespace ombrix::context {
namespace {

TEST(DefaultWindowIcon, HasFourBytesPerPixelAtTheLargeIconSize) {
    auto icon = default_window_icon();
    ASSERT_TRUE(icon.has_value());
    EXPECT_EQ(icon->width, 32u);
    EXPECT_EQ(icon->height, 32u);
    EXPECT_EQ(icon->rgba.size(), 4096u);
}

TEST(DefaultWindowIcon, TakesThirtyTwoForASizeBelowOne) {
    for (auto [w, h, ew, eh] : {std::tuple{0, 0, 32u, 32u}, {-5, 48, 32u, 48u}, {64, 0, 64u, 32u}}) {
        auto icon = default_window_icon(w, h);
        ASSERT_TRUE(icon.has_value());
        EXPECT_EQ(icon->width, ew);
        EXPECT_EQ(icon->height, eh);
        EXPECT_EQ(icon->rgba.size(), size_t(ew) * eh * 4);
    }
}

TEST(DefaultWindowIcon, KeepsTheImagesOwnTransparency) {
    // The artwork is a ring: its corners and centre are transparent and the ring itself is opaque,
    // at every size, whether the image is taken as it is (32), reduced (40 from 48) or enlarged (300).
    for (int size : {24, 32, 40, 300}) {
        SCOPED_TRACE(size);
        auto icon = default_window_icon(size, size);
        ASSERT_TRUE(icon.has_value());
        auto alpha = [&](int x, int y) { return icon->rgba[(size_t(y) * size + x) * 4 + 3]; };
        EXPECT_EQ(alpha(0, 0), 0);
        EXPECT_EQ(alpha(size / 2, size / 2), 0);
        EXPECT_EQ(alpha(size / 2, size / 2 - size * 36 / 100), 255);
    }
}

TEST(DefaultWindowIcon, IsAbsentWhenNoImageIsEmbedded) {
    static const AssetTableData none{nullptr, {}, {}};
    EXPECT_FALSE(default_window_icon(32, 32, none).has_value());
}

}  // namespace
}  // namespace ombrix::context
