#pragma once
// The default window icon: made from the PNG images embedded in the executable, at the size the
// window manager shows a large icon.

#include <cstdint>
#include <optional>
#include <vector>

#include "context/asset_data.hpp"

namespace ombrix::context {

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // width × height pixels, rows top to bottom, each pixel red, green, blue, alpha.
    std::vector<std::uint8_t> rgba;
};

// The large-icon size. No display is open when the context is built, so the size is the common
// large-icon size rather than a value asked of the window system.
inline constexpr int kLargeIconSize = 32;

// The icon at width × height (a size below 1 counts as 32): the embedded image that suits the size
// best (the smallest at least as large, else the largest), scaled to it. Absent when no image can be
// read; that is not an error, the windows then get the framework's default.
std::optional<Icon> default_window_icon(int width = kLargeIconSize, int height = kLargeIconSize,
                                        const AssetTableData& images = icon_images());

// The large-icon-size default window icon of the embedded images, made on the first call and kept
// until the process ends.
const std::optional<Icon>& packaged_window_icon();

}  // namespace ombrix::context
