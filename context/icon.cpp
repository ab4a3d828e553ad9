/*
 * Picks the embedded PNG that suits the asked size best, decodes it and scales it to exactly that
 * size. Candidates are compared by the size in their headers, so only the chosen one is fully
 * decoded. packaged_window_icon() keeps the result for the life of the process.
 */
#include "context/icon.hpp"

#include <algorithm>
#include <cstring>

#include <png.h>

#include "context/assets.hpp"

namespace ombrix::context {

namespace {

// Width and height from a PNG's header, without decoding it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The 24 bytes are the signature (8), the first chunk's length (4) and type (4), then width at
    // 16 and height at 20. Testing the length first keeps the reads below in bounds.
    if (png.size() < 24 || std::memcmp(png.data(), kSignature, 8) != 0 || std::memcmp(png.data() + 12, "IHDR", 4) != 0)
        return std::nullopt;
    auto be32 = [&](size_t at) {
        return std::uint32_t(png[at]) << 24 | std::uint32_t(png[at + 1]) << 16 | std::uint32_t(png[at + 2]) << 8 |
               std::uint32_t(png[at + 3]);
    };
    return std::pair{be32(16), be32(20)};
}

std::optional<Icon> decode_png(const std::vector<std::uint8_t>& png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
    // Set between the two read calls, this makes libpng deliver four bytes per pixel whatever the
    // file holds. PNG_IMAGE_SIZE depends on it, so it must come before the buffer is sized.
    image.format = PNG_FORMAT_RGBA;
    Icon icon{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return icon;
}

// Area-averaging scale with premultiplied alpha, so transparent pixels lend no colour to their
// neighbours. Enlarging takes the source pixel under each target pixel's centre.
Icon scale(const Icon& src, std::uint32_t width, std::uint32_t height) {
    if (src.width == width && src.height == height) return src;
    Icon out{width, height, std::vector<std::uint8_t>(size_t(width) * height * 4)};
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint32_t y0 = std::uint64_t(y) * src.height / height;
        // Source rows y0 up to but not including y1 feed this target row. From 48 rows to 32, row
        // 0 takes source row 0 and row 1 takes rows 1 and 2. When enlarging, y0 + 1 keeps the
        // range from being empty.
        std::uint32_t y1 = std::max<std::uint32_t>(y0 + 1, std::uint64_t(y + 1) * src.height / height);
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint32_t x0 = std::uint64_t(x) * src.width / width;
            std::uint32_t x1 = std::max<std::uint32_t>(x0 + 1, std::uint64_t(x + 1) * src.width / width);
            double r = 0, g = 0, b = 0, a = 0;
            for (auto sy = y0; sy < y1; ++sy)
                for (auto sx = x0; sx < x1; ++sx) {
                    const std::uint8_t* p = &src.rgba[(size_t(sy) * src.width + sx) * 4];
                    r += p[0] * p[3], g += p[1] * p[3], b += p[2] * p[3], a += p[3];
                }
            std::uint8_t* q = &out.rgba[(size_t(y) * width + x) * 4];
            double n = double(y1 - y0) * (x1 - x0);
            // Dividing by the alpha sum undoes the weighting: an opaque red pixel averaged with a
            // transparent one stays 255 red, with alpha 128. A fully transparent area has a sum of
            // zero and gets black instead of a division by zero.
            q[0] = a > 0 ? std::uint8_t(r / a + 0.5) : 0;
            q[1] = a > 0 ? std::uint8_t(g / a + 0.5) : 0;
            q[2] = a > 0 ? std::uint8_t(b / a + 0.5) : 0;
            q[3] = std::uint8_t(a / n + 0.5);
        }
    }
    return out;
}

}  // namespace

std::optional<Icon> default_window_icon(int width, int height, const AssetTableData& images) {
    std::uint32_t w = width < 1 ? 32 : std::uint32_t(width);
    std::uint32_t h = height < 1 ? 32 : std::uint32_t(height);
    AssetTable table(images);

    std::optional<std::vector<std::uint8_t>> best;
    std::pair<std::uint32_t, std::uint32_t> best_size{};
    for (const auto& entry : images.entries) {
        if (!entry.key.ends_with(".png")) continue;
        auto bytes = table.decompress(entry);
        if (!bytes) continue;
        auto size = png_size(*bytes);
        if (!size) continue;
        bool fits = size->first >= w && size->second >= h;
        bool best_fits = best && best_size.first >= w && best_size.second >= h;
        // The narrowest image that covers the asked size wins; if none covers it, the widest does,
        // and a tie keeps the earlier one. Asked for 32x32, square images of 16, 128 and 32 pixels
        // replace each other in turn, and a later 256 loses.
        bool better = !best || (fits && !best_fits) ||
                      (fits == best_fits && (fits ? size->first < best_size.first : size->first > best_size.first));
        if (better) best = std::move(*bytes), best_size = *size;
    }
    if (!best) return std::nullopt;
    auto icon = decode_png(*best);
    if (!icon) return std::nullopt;
    // Width and height are scaled independently, so the proportions of the source are not kept.
    return scale(*icon, w, h);
}

// An absent icon is remembered as well, so a failed attempt is not repeated.
const std::optional<Icon>& packaged_window_icon() {
    // Never destroyed: ending the process needs no work on it.
    static const std::optional<Icon>& icon = *new std::optional<Icon>(default_window_icon());
    return icon;
}

}  // namespace ombrix::context
