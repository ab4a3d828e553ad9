#pragma once
// PNG files of captured pictures: 8-bit RGBA, the fast deflate setting and a filter chosen per row,
// with exactly the chunks IHDR, IDAT and IEND.

#include "base/result.hpp"
#include "src/capture/capture.hpp"

namespace ombrix::capture {

// Writes the image as PNG to the open file, in one pass. Fails with the OS text of a failed write
// ("{} (os error {})") or the encoder's own text.
Status write_png(int fd, const CapturedImage& image);

}  // namespace ombrix::capture
