#include "src/video/yuv.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

namespace ombrix::video {

namespace {

// BT.601 in the limited range, in 16-bit fixed point: Y' = 16 + 0.2568 R + 0.5041 G + 0.0979 B,
// Cb = 128 − 0.1482 R − 0.2910 G + 0.4392 B, Cr = 128 + 0.4392 R − 0.3678 G − 0.0714 B.
constexpr int kYr = 16829, kYg = 33039, kYb = 6416;
constexpr int kUr = -9714, kUg = -19070, kUb = 28784;
constexpr int kVr = 28784, kVg = -24103, kVb = -4681;

// Two RGBA rows of even width into two luma rows and one row of each chroma plane.
void rows_to_yuv(const std::uint8_t* __restrict top, const std::uint8_t* __restrict bottom, std::uint32_t width,
                 std::uint8_t* __restrict y_top, std::uint8_t* __restrict y_bottom, std::uint8_t* __restrict u,
                 std::uint8_t* __restrict v) {
    for (std::uint32_t i = 0; i < width; ++i) {
        const std::uint8_t* t = top + std::size_t(i) * 4;
        const std::uint8_t* b = bottom + std::size_t(i) * 4;
        y_top[i] = std::uint8_t(((kYr * t[0] + kYg * t[1] + kYb * t[2] + 32768) >> 16) + 16);
        y_bottom[i] = std::uint8_t(((kYr * b[0] + kYg * b[1] + kYb * b[2] + 32768) >> 16) + 16);
    }
    for (std::uint32_t j = 0; j < width / 2; ++j) {
        const std::uint8_t* t = top + std::size_t(j) * 8;
        const std::uint8_t* b = bottom + std::size_t(j) * 8;
        // Sums of four pixels: the mean's 1/4 goes into the shift (16 + 2 bits).
        int r = t[0] + t[4] + b[0] + b[4];
        int g = t[1] + t[5] + b[1] + b[5];
        int bl = t[2] + t[6] + b[2] + b[6];
        u[j] = std::uint8_t(((kUr * r + kUg * g + kUb * bl + 131072) >> 18) + 128);
        v[j] = std::uint8_t(((kVr * r + kVg * g + kVb * bl + 131072) >> 18) + 128);
    }
}

void row_pair(const YuvPlanes& out, std::uint32_t row, const std::uint8_t* top, const std::uint8_t* bottom,
              std::uint32_t width) {
    rows_to_yuv(top, bottom, width, out.y + std::ptrdiff_t(row) * out.y_stride,
                out.y + std::ptrdiff_t(row + 1) * out.y_stride, out.u + std::ptrdiff_t(row / 2) * out.u_stride,
                out.v + std::ptrdiff_t(row / 2) * out.v_stride);
}

}  // namespace

void image_to_yuv420(const capture::CapturedImage& image, const YuvPlanes& out) {
    const std::size_t row_bytes = std::size_t(image.width) * 4;
    const std::uint8_t* pixels = image.pixels.data();
    for (std::uint32_t row = 0; row + 1 < image.height; row += 2)
        row_pair(out, row, pixels + row * row_bytes, pixels + (row + 1) * row_bytes, image.width);
}

void picture_to_yuv420(const capture::CapturedPicture& picture, const YuvPlanes& out) {
    const capture::PixelArea& area = picture.area;
    capture::prepare_reading(picture.picture, area);
    // Two rows at a time are made straight into a small buffer that stays in the cache.
    std::vector<std::uint8_t> rows(std::size_t(area.width) * 8);
    std::uint8_t* top = rows.data();
    std::uint8_t* bottom = rows.data() + std::size_t(area.width) * 4;
    for (std::uint32_t row = 0; row + 1 < area.height; row += 2) {
        capture::straight_row(picture.picture, area.x, area.y + row, area.width, top);
        capture::straight_row(picture.picture, area.x, area.y + row + 1, area.width, bottom);
        row_pair(out, row, top, bottom, area.width);
    }
}

namespace {

// Rows handed to the scaler at a time: enough that a call does real work, few enough that the band
// stays in the cache between being made straight and being read.
constexpr std::uint32_t kBandRows = 16;
// The scaler's vector code wants its rows aligned like this.
constexpr std::size_t kRowAlignment = 64;

}  // namespace

FrameConverter::~FrameConverter() {
    sws_freeContext(m_context);
    av_free(m_band);
}

template <class Row>
Status FrameConverter::scale(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width,
                             std::uint32_t height, const YuvPlanes& out, Row&& row) {
    auto failed = [&] {
        return fail(fmt::format("couldn't scale a frame of {}x{} to {}x{}", source_width, source_height, width, height));
    };
    SwsContext* context = sws_getCachedContext(m_context, int(source_width), int(source_height), AV_PIX_FMT_RGBA,
                                               int(width), int(height), AV_PIX_FMT_YUV420P,
                                               SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                                               nullptr);
    if (!context) {
        m_context = nullptr;
        return failed();
    }
    if (context != m_context) {
        // BT.601 from full-range R, G, B into the limited range, as the stream says and as frames of the
        // video size are converted.
        const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(context, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
        m_context = context;
    }
    const std::size_t stride = (std::size_t(source_width) * 4 + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
    if (!m_band || m_band_stride != stride) {
        av_freep(&m_band);
        m_band_stride = 0;
        m_band = static_cast<std::uint8_t*>(av_malloc(stride * kBandRows));
        if (!m_band) return fail(std::string("couldn't allocate the rows of a scaled frame"));
        m_band_stride = stride;
    }
    std::uint8_t* const planes[4] = {out.y, out.u, out.v, nullptr};
    const int strides[4] = {int(out.y_stride), int(out.u_stride), int(out.v_stride), 0};
    const int band_stride[4] = {int(stride), 0, 0, 0};
    // The scaler takes the source in slices from the top down and keeps what it still needs of earlier
    // ones, so one small band is made straight and handed over after the other.
    for (std::uint32_t first = 0; first < source_height; first += kBandRows) {
        const std::uint32_t count = std::min(kBandRows, source_height - first);
        for (std::uint32_t i = 0; i < count; ++i) row(first + i, m_band + stride * i);
        const std::uint8_t* const band[4] = {m_band, nullptr, nullptr, nullptr};
        if (sws_scale(context, band, band_stride, int(first), int(count), planes, strides) < 0) return failed();
    }
    return {};
}

Status FrameConverter::convert(const capture::CapturedImage& image, std::uint32_t width, std::uint32_t height,
                               const YuvPlanes& out) {
    if (image.width == width && image.height == height) {
        image_to_yuv420(image, out);
        return {};
    }
    if (image.width == 0 || image.height == 0) {
        image_to_yuv420({width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)}, out);
        return {};
    }
    const std::size_t row_bytes = std::size_t(image.width) * 4;
    return scale(image.width, image.height, width, height, out, [&](std::uint32_t y, std::uint8_t* into) {
        std::memcpy(into, image.pixels.data() + row_bytes * y, row_bytes);
    });
}

Status FrameConverter::convert(const capture::CapturedPicture& picture, std::uint32_t width, std::uint32_t height,
                               const YuvPlanes& out) {
    const capture::PixelArea& area = picture.area;
    if (area.width == width && area.height == height) {
        picture_to_yuv420(picture, out);
        return {};
    }
    if (area.width == 0 || area.height == 0) return convert(capture::CapturedImage{}, width, height, out);
    capture::prepare_reading(picture.picture, area);
    return scale(area.width, area.height, width, height, out, [&](std::uint32_t y, std::uint8_t* into) {
        capture::straight_row(picture.picture, area.x, area.y + y, area.width, into);
    });
}

}  // namespace ombrix::video
