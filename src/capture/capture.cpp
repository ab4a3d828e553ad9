/*
 * Takes a picture of a window's web view and cuts a rectangle, given as fractions of the window,
 * out of it. The rectangle is checked first, then a snapshot is requested on the window's loop and
 * awaited against a deadline, and only then are the fractions turned into pixels, because the
 * picture's size is known no earlier. The picture holds premultiplied 32-bit words, which the row
 * functions turn into straight R, G, B, A bytes. Those functions check no bounds and rely on an
 * area that `pixel_area` computed for the same picture.
 */
#include "src/capture/capture.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/folders/folders.hpp"
#include "base/json/json.hpp"
#include "src/common/args.hpp"
#include "src/common/file_io.hpp"

namespace ombrix::capture {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kOutside = "The capture area is outside the window";
constexpr std::string_view kTooSmall = "The capture area is too small";
constexpr std::string_view kTooLate = "The window didn't finish capturing in time";
constexpr std::string_view kClosed = "The window closed before it finished capturing";
constexpr std::string_view kEngineFailed = "WebKit capture failed: {}";
constexpr std::string_view kEngineEmpty = "WebKit returned an empty capture";

constexpr std::string_view kRectName = "struct CaptureRect";
constexpr std::string_view kRectLength = "struct CaptureRect with 4 elements";
// The order is shared by the array form of the argument, the slots of `numbers` and the fields of
// `CaptureRect`; change them together.
constexpr std::array<std::string_view, 4> kFields{"left", "top", "right", "bottom"};

// Converts with saturation: negative values and NaN give 0.
std::uint32_t saturate(double value) {
    // The negated comparison also catches NaN. Both this test and the next keep the cast in range,
    // since converting a double that doesn't fit is undefined.
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return std::uint32_t(value);
}

}  // namespace

// Accepts an object with four named numbers or an array of exactly four. Only the shape is judged
// here; the range is left to `check_capture_rect`.
Result<CaptureRect> read_capture_rect(std::string_view command, const nlohmann::json* payload) {
    const common::ArgSource source{command, payload};
    const nlohmann::json* value = TRY(common::value_arg(source, "rect"));
    auto fault = [&](std::string cause) { return fail(common::invalid_args_text(command, "rect", cause)); };
    std::array<double, 4> numbers{};
    if (value->is_object()) {
        // Types are checked before presence: {"left": "a"} is refused for the type of `left`, not
        // for the missing `top`.
        for (std::size_t i = 0; i < kFields.size(); ++i) {
            auto it = value->find(kFields[i]);
            if (it == value->end()) continue;
            if (!it->is_number()) return fault(json::invalid_type(json::describe(*it), "f64"));
            numbers[i] = it->get<double>();
        }
        for (auto field : kFields)
            if (!value->contains(field)) return fault(json::missing_field(field));
    } else if (value->is_array()) {
        // Again types come first: ["a"] gives a type fault and [0, 0, 1] a length fault. Elements
        // past the fourth aren't examined, as the length fault covers them.
        for (std::size_t i = 0; i < value->size() && i < numbers.size(); ++i) {
            const auto& item = (*value)[i];
            if (!item.is_number()) return fault(json::invalid_type(json::describe(item), "f64"));
            numbers[i] = item.get<double>();
        }
        if (value->size() != numbers.size()) return fault(json::invalid_length(value->size(), kRectLength));
    } else {
        return fault(json::invalid_type(json::describe(*value), kRectName));
    }
    return CaptureRect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

// {0, 0, 1, 1} is the whole window and passes. The strict comparisons refuse a rectangle without
// width or height.
Status check_capture_rect(const CaptureRect& r) {
    // Written so that a NaN fails each comparison it takes part in.
    bool inside = r.left >= 0 && r.right > r.left && r.right <= 1 && r.top >= 0 && r.bottom > r.top && r.bottom <= 1;
    if (!inside) return fail(std::string(kOutside));
    return {};
}

Result<PixelArea> pixel_area(std::uint32_t width, std::uint32_t height, const CaptureRect& rect) {
    const double w = width, h = height;
    // Starts round up and ends round down, so that only pixels wholly inside the rectangle are
    // taken. With a width of 101, left 0.25 and right 0.75 give 25.25 → 26 and 75.75 → 75, hence
    // 49 columns.
    std::uint32_t x0 = saturate(std::ceil(w * rect.left));
    std::uint32_t y0 = saturate(std::ceil(h * rect.top));
    std::uint32_t x1 = saturate(std::floor(w * rect.right));
    std::uint32_t y1 = saturate(std::floor(h * rect.bottom));
    // Must precede the subtractions, which would wrap around for unsigned values. With a width of
    // 10, 0.41 to 0.49 gives 5 and 4: no whole pixel fits.
    if (x1 <= x0 || y1 <= y0) return fail(std::string(kTooSmall));
    PixelArea area{x0, y0, x1 - x0, y1 - y0};
    // Bounds the area even for a rectangle that wasn't checked: at width 100, 0.5 to 1.5 gives x
    // 50 and width 100, cut to 50. The position is clamped first, so that the size limits can't
    // wrap.
    area.x = std::min(area.x, width);
    area.y = std::min(area.y, height);
    area.height = std::min(area.height, height - area.y);
    area.width = std::min(area.width, width - area.x);
    return area;
}

namespace {

// straight[a][c]: the straight value of colour c premultiplied by alpha a, rounded to the nearest value
// and at most 255; 0 for alpha 0.
using StraightTable = std::array<std::array<std::uint8_t, 256>, 256>;
// Built once, on the first translucent row. For alpha 128 and colour 64 it holds (64 * 255 + 64) /
// 128 = 128.
const StraightTable& straight_table() {
    static const StraightTable table = [] {
        StraightTable t{};
        // Starts at 1 to avoid dividing by zero. The cap matters where a colour exceeds its alpha:
        // 200 at alpha 100 would give 510.
        for (std::uint32_t a = 1; a < 256; ++a)
            for (std::uint32_t c = 0; c < 256; ++c) t[a][c] = std::uint8_t(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
        return t;
    }();
    return table;
}

// One row of opaque words: the bytes B, G, R, A of each word become R, G, B, A, with A forced to 255 (an
// opaque picture's alpha byte is undefined). Plain word arithmetic, no table and no division.
void opaque_row(const std::uint32_t* words, std::uint32_t count, std::uint8_t* out) {
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t w = words[i];
        // Green stays in place while red and blue swap: 0x00112233 becomes 0xff332211, stored on a
        // little-endian machine as 11 22 33 ff.
        std::uint32_t rgba = 0xff000000u | (w & 0x0000ff00u) | ((w >> 16) & 0xffu) | ((w & 0xffu) << 16);
        // A copy rather than a word store, because `out` needn't be aligned to four bytes.
        std::memcpy(out + std::size_t(i) * 4, &rgba, 4);
    }
}

// The engine's picture is shared memory that this process has not touched yet. Mapping its pages in
// one call costs less than taking one page fault after the other while reading (about a millisecond
// and a half of some five for 1280 × 720 on a virtual machine). Only a hint: a failure leaves the
// faults to do the work.
void map_for_reading(const std::uint8_t* begin, std::size_t length) {
#ifdef MADV_POPULATE_READ
    if (length == 0) return;
    const auto page = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    // `madvise` demands a page-aligned start, so it is rounded down: with pages of 4096, address
    // 10000 becomes 8192. The length is then measured from there, so the tail is still covered.
    auto first = std::uintptr_t(begin) & ~(page - 1);
    auto end = std::uintptr_t(begin) + length;
    (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ);
#else
    (void)begin;
    (void)length;
#endif
}

// A bit survives the AND only if every word has it, so the top byte stays 0xff only when every
// alpha is 255. An empty row counts as opaque, which is harmless as there is nothing to write.
bool row_is_opaque(const std::uint32_t* words, std::uint32_t count) {
    std::uint32_t all = 0xffffffffu;
    for (std::uint32_t i = 0; i < count; ++i) all &= words[i];
    return (all >> 24) == 0xff;
}

}  // namespace

// Worth calling once before the rows are read. It covers whole strides from the area's first row
// to its last, not just the area's columns.
void prepare_reading(const framework::WebViewSnapshot& picture, const PixelArea& area) {
    map_for_reading(picture.data + std::size_t(area.y) * picture.stride, std::size_t(area.height) * picture.stride);
}

// Writes `width` * 4 bytes to `out`, which the caller must provide.
void straight_row(const framework::WebViewSnapshot& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                  std::uint8_t* out) {
    // The stride counts bytes and `x` counts pixels, so the row offset is added before the cast
    // and `x` after it.
    const auto* words = reinterpret_cast<const std::uint32_t*>(picture.data + std::size_t(y) * picture.stride) + x;
    // Testing each row lets solid rows of a translucent picture take the quicker path. The result
    // is the same, as the table maps every colour to itself at alpha 255.
    if (picture.opaque || row_is_opaque(words, width)) {
        opaque_row(words, width, out);
        return;
    }
    const StraightTable& straight = straight_table();
    for (std::uint32_t column = 0; column < width; ++column) {
        std::uint32_t word = words[column];
        std::uint32_t a = word >> 24;
        // The pixel's alpha picks the table row: word 0x80402000 has alpha 128 and colours 64, 32,
        // 0, and becomes 128, 64, 0, 128.
        const auto& to_straight = straight[a];
        std::uint8_t* pixel = out + std::size_t(column) * 4;
        pixel[0] = to_straight[(word >> 16) & 0xff];
        pixel[1] = to_straight[(word >> 8) & 0xff];
        pixel[2] = to_straight[word & 0xff];
        pixel[3] = std::uint8_t(a);
    }
}

// Takes over the caller's buffer so that its capacity can be reused; its old content is
// overwritten.
CapturedImage cut_out(const framework::WebViewSnapshot& picture, const PixelArea& area,
                      std::vector<std::uint8_t> storage) {
    prepare_reading(picture, area);
    CapturedImage image{area.width, area.height, std::move(storage)};
    // Every byte is written below, so the bytes that resize adds need no clearing of their own.
    image.pixels.resize(std::size_t(area.width) * area.height * 4);
    // The output rows are packed without the padding that the picture's stride may hold.
    const std::size_t row_bytes = std::size_t(area.width) * 4;
    for (std::uint32_t row = 0; row < area.height; ++row)
        straight_row(picture, area.x, area.y + row, area.width, image.pixels.data() + row * row_bytes);
    return image;
}

// The snapshot is started from the window's loop, and the reply sender travels by move through
// both callbacks. A false answer from the request is read by `capture_window_picture` as an ended
// loop.
CaptureRequest web_view_capture_request() {
    return [](const std::shared_ptr<framework::WindowHandle>& window, runtime::ReplySender<CaptureReply> sender) {
        return framework::post_to_window_loop(window, [window, sender = std::move(sender)]() mutable {
            framework::snapshot_web_view(window, [sender = std::move(sender)](CaptureReply picture) mutable {
                if (!picture) picture = fail(fmt::format(kEngineFailed, picture.error()));
                sender.send(std::move(picture));
            });
        });
    };
}

asio::awaitable<Result<CapturedPicture>> capture_window_picture(std::shared_ptr<framework::WindowHandle> window,
                                                                CaptureRect rect, CaptureOptions options) {
    using namespace asio::experimental::awaitable_operators;
    if (auto checked = check_capture_rect(rect); !checked) co_return fail(std::move(checked.error()));
    // The request goes out before the timer is created, so the deadline starts once the request is
    // posted.
    auto [sender, receiver] = runtime::reply_slot<CaptureReply>();
    if (!options.request(window, std::move(sender))) co_return fail(std::string(kLoopEndedText));
    asio::steady_timer deadline(co_await asio::this_coro::executor, options.deadline);
    // The first of the two to finish decides and the other is cancelled: index 0 is the reply,
    // index 1 the deadline.
    auto outcome = co_await (receiver.receive() || deadline.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return fail(std::string(kTooLate));
    auto reply = std::get<0>(std::move(outcome));
    // The reply has layers: an empty one means that nothing was sent, the inner result carries the
    // engine's failure, and only then is there a picture.
    if (!reply) co_return fail(std::string(kClosed));
    if (!*reply) co_return fail(std::move(reply->error()));
    framework::WebViewSnapshot& picture = **reply;
    // Without this test `pixel_area` would blame the rectangle for being too small.
    if (picture.width == 0 || picture.height == 0) co_return fail(std::string(kEngineEmpty));
    auto area = pixel_area(picture.width, picture.height, rect);
    if (!area) co_return fail(std::move(area.error()));
    co_return CapturedPicture{std::move(picture), *area};
}

asio::awaitable<Result<CapturedImage>> capture_window_rect(std::shared_ptr<framework::WindowHandle> window,
                                                           CaptureRect rect, CaptureOptions options) {
    auto picture = co_await capture_window_picture(std::move(window), rect, std::move(options));
    if (!picture) co_return fail(std::move(picture.error()));
    co_return picture->image();
}

// Judges the text alone without touching the disk; "" and "~/a" are not absolute.
bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// Only composes the path and creates no file. With "shot-" and ".png", a time 1500 ms after the
// epoch gives "shot-1500.png"; a time before the epoch counts as 0.
std::string temporary_output_path(std::string_view prefix, std::string_view extension,
                                  std::chrono::system_clock::time_point now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return common::join_path(folders::temporary_folder().native(),
                            fmt::format("{}{}{}", prefix, ms < 0 ? 0 : ms, extension));
}

}  // namespace ombrix::capture
