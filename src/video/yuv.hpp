#pragma once
// The colour conversion of an export's frames into the encoder's input: straight R, G, B bytes to
// Y'CbCr 4:2:0 with the BT.601 matrix in the limited range (16-235 for luma, 16-240 for chroma), each
// chroma sample taken from the mean of its 2 × 2 pixels. One pass, straight into the encoder's planes;
// frames of another size than the video's are scaled in the same pass.

#include <cstddef>
#include <cstdint>

#include "base/result.hpp"
#include "src/capture/capture.hpp"

struct SwsContext;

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

// Frames of any size into planes of the video size. A frame of that size is converted as above; any
// other is scaled and converted in one pass by libswscale: a bilinear filter, that is a triangle whose
// support widens with the reduction, on every channel (chroma taken from every pixel before it is
// filtered down), with the matrix and range above; the aspect ratio is not kept. An empty frame is
// black, as a frame of zero bytes is. The scaler made for one frame size is kept while frames of that
// size follow.
class FrameConverter {
public:
    FrameConverter() = default;
    ~FrameConverter();
    FrameConverter(const FrameConverter&) = delete;
    FrameConverter& operator=(const FrameConverter&) = delete;

    // The planes are width × height (even). Fails with a text of its own when no scaler can be made.
    Status convert(const capture::CapturedImage& image, std::uint32_t width, std::uint32_t height, const YuvPlanes& out);
    Status convert(const capture::CapturedPicture& picture, std::uint32_t width, std::uint32_t height,
                   const YuvPlanes& out);

private:
    // Scales source rows, which `row` makes straight a band at a time, into the planes.
    template <class Row>
    Status scale(std::uint32_t source_width, std::uint32_t source_height, std::uint32_t width, std::uint32_t height,
                 const YuvPlanes& out, Row&& row);

    SwsContext* m_context = nullptr;
    // A band of rows made straight for the scaler, aligned as its vector code wants them; freed with
    // the converter.
    std::uint8_t* m_band = nullptr;
    std::size_t m_band_stride = 0;
};

}  // namespace ombrix::video
