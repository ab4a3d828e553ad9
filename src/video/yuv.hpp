#pragma once
// The colour conversion of an export's frames into the encoder's input: straight R, G, B bytes to
// Y'CbCr 4:2:0 with the BT.601 matrix in the limited range (16-235 for luma, 16-240 for chroma), each
// chroma sample taken from the mean of its 2 × 2 pixels. One pass, straight into the encoder's planes.

#include <cstddef>
#include <cstdint>

#include "src/capture/capture.hpp"

namespace ombrix::video {

struct YuvPlanes {
    std::uint8_t* y;
    std::ptrdiff_t y_stride;
    std::uint8_t* u;
    std::ptrdiff_t u_stride;
    std::uint8_t* v;
    std::ptrdiff_t v_stride;
};

// An image of even width and height; its alpha is dropped.
void image_to_yuv420(const capture::CapturedImage& image, const YuvPlanes& out);

// The area of the engine's picture (even width and height), made straight exactly as its cut-out is,
// without the cut-out in between.
void picture_to_yuv420(const capture::CapturedPicture& picture, const YuvPlanes& out);

}  // namespace ombrix::video
