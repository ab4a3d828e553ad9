#include "src/capture/png.hpp"

#include <png.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <string>

#include "base/os_error.hpp"

namespace ombrix::capture {

namespace {

struct Sink {
    int fd = -1;
    int write_errno = 0;           // the first failed write
    char message[256] = {};        // the encoder's text
};

void on_write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    while (length > 0) {
        ssize_t n = ::write(sink->fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            sink->write_errno = n < 0 ? errno : EIO;
            png_error(png, "write failed");
        }
        data += n;
        length -= std::size_t(n);
    }
}

void on_flush(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<Sink*>(png_get_error_ptr(png));
    if (sink->message[0] == 0) std::strncpy(sink->message, message, sizeof sink->message - 1);
    png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// libpng leaves a filter to choose only where a row has a row above it or a pixel to the left, so it
// writes a picture of one pixel unfiltered. That pixel's row is compressed and written here, with Sub:
// with nothing to its left it keeps the bytes as they are, as each of the other filters would.
void write_single_pixel(png_structp png, const std::uint8_t* pixel) {
    const Bytef row[5] = {PNG_FILTER_VALUE_SUB, pixel[0], pixel[1], pixel[2], pixel[3]};
    Bytef stream[64];
    uLongf length = sizeof stream;
    if (compress2(stream, &length, row, sizeof row, 1) != Z_OK) png_error(png, "couldn't compress the picture");
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), stream, length);
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IEND"), nullptr, 0);
}

// Only plain values live in this frame, so the long jump out of the encoder skips no destructor.
bool encode(Sink* sink, const CapturedImage* image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, sink, &on_error, &on_warning);
    if (!png) {
        std::strncpy(sink->message, "couldn't create the PNG encoder", sizeof sink->message - 1);
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        if (!info && sink->message[0] == 0)
            std::strncpy(sink->message, "couldn't create the PNG encoder", sizeof sink->message - 1);
        return false;
    }
    png_set_write_fn(png, sink, &on_write, &on_flush);
    png_set_IHDR(png, info, image->width, image->height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Speed before size: the fast deflate level, and each row gets whichever of Sub, Up, Average and
    // Paeth leaves the smallest sum of magnitudes.
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
    // Larger IDAT chunks cost fewer calls; libpng still splits the stream as it needs.
    png_set_compression_buffer_size(png, 256 * 1024);
    png_write_info(png, info);
    if (image->width == 1 && image->height == 1) {
        write_single_pixel(png, image->pixels.data());
    } else {
        const std::size_t stride = std::size_t(image->width) * 4;
        for (std::uint32_t row = 0; row < image->height; ++row)
            png_write_row(png, const_cast<png_bytep>(image->pixels.data() + stride * row));
        png_write_end(png, nullptr);
    }
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

Status write_png(int fd, const CapturedImage& image) {
    Sink sink;
    sink.fd = fd;
    if (image.pixels.size() != std::size_t(image.width) * image.height * 4 || image.width == 0 || image.height == 0)
        return fail("the picture's size doesn't match its pixels");
    if (encode(&sink, &image)) return {};
    if (sink.write_errno != 0) return fail(os_text(sink.write_errno));
    return fail(std::string(sink.message));
}

}  // namespace ombrix::capture
