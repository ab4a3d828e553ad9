#pragma once
// Window capture: a rectangle of the calling window's web view, given as fractions of its size, turned
// into straight RGBA pixels. The web view's picture is taken on the main thread; everything else runs
// on the calling task.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/runtime/reply.hpp"
#include "framework/handles.hpp"
#include "framework/snapshot.hpp"

namespace ombrix::capture {

// The area to capture as fractions of the web view's width and height, origin top-left.
struct CaptureRect {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// A captured picture: width × height pixels of R, G, B, A bytes (alpha not premultiplied), rows top to
// bottom, each row right after the one before.
struct CapturedImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

// Reads the argument `rect` of a command: an object with the numbers `left`, `top`, `right` and
// `bottom` (other members ignored), or an array of exactly those four numbers. Faults read
// "invalid args `rect` for command `{command}`: {cause}".
Result<CaptureRect> read_capture_rect(std::string_view command, const nlohmann::json* payload);

// Fails with "The capture area is outside the window" unless 0 ≤ left < right ≤ 1 and
// 0 ≤ top < bottom ≤ 1 (NaN fails every test).
Status check_capture_rect(const CaptureRect& rect);

// The whole pixels of a width × height picture that lie inside the rectangle.
struct PixelArea {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const PixelArea&, const PixelArea&) = default;
};
// Fails with "The capture area is too small" when no whole pixel lies inside.
Result<PixelArea> pixel_area(std::uint32_t width, std::uint32_t height, const CaptureRect& rect);

// Cuts the area out of the engine's picture, turning its premultiplied native-order words into straight
// R, G, B, A bytes. The area must lie inside the picture. `storage` is reused for the pixels when it
// has room for them.
CapturedImage cut_out(const framework::WebViewSnapshot& picture, const PixelArea& area,
                      std::vector<std::uint8_t> storage = {});

// One row of the engine's picture, `width` pixels from (x, y) on, as straight R, G, B, A bytes: the
// cut-out's conversion, for callers that convert the picture further row by row. prepare_reading
// first, once for the area, makes the reading faster.
void prepare_reading(const framework::WebViewSnapshot& picture, const PixelArea& area);
void straight_row(const framework::WebViewSnapshot& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                  std::uint8_t* out);

// A capture as the engine delivered it, with the area of it that the rectangle covers. The cut-out is
// made when the pixels are needed, on the thread that needs them; until then the engine's picture is
// held as it is.
struct CapturedPicture {
    framework::WebViewSnapshot picture;
    PixelArea area;
    CapturedImage image(std::vector<std::uint8_t> storage = {}) const { return cut_out(picture, area, std::move(storage)); }
};

// The failure when the main thread's event loop has ended, so that no request can reach it.
inline constexpr std::string_view kLoopEndedText = "runtime error: failed to send message to the webview";

// What the main thread answers a capture request with: the engine's picture or a failure text.
using CaptureReply = Result<framework::WebViewSnapshot>;

// Queues a capture request for the window's web view; answers false when it cannot be queued because
// the event loop has ended. The request owns the sender: it replies once, or destroys the sender
// unused, which tells the waiting side that the window closed.
using CaptureRequest =
    std::function<bool(const std::shared_ptr<framework::WindowHandle>&, runtime::ReplySender<CaptureReply>)>;

// The request that the desktop framework runs: a picture of the visible part of the web view.
CaptureRequest web_view_capture_request();

struct CaptureOptions {
    CaptureRequest request = web_view_capture_request();
    // How long the calling task waits for the main thread's reply, counted from the queueing.
    std::chrono::milliseconds deadline{5000};
};

// Captures the rectangle of the window's web view. Awaited on the runtime's workers, never on the main
// thread, which has to run the capture.
boost::asio::awaitable<Result<CapturedImage>> capture_window_rect(std::shared_ptr<framework::WindowHandle> window,
                                                                  CaptureRect rect, CaptureOptions options);

// The same capture, with every check and failure of capture_window_rect, answered before the cut-out
// is made: for callers that hand the picture on to another thread.
boost::asio::awaitable<Result<CapturedPicture>> capture_window_picture(std::shared_ptr<framework::WindowHandle> window,
                                                                       CaptureRect rect, CaptureOptions options);

// A path is absolute when it starts at the root folder.
bool is_absolute_path(std::string_view path);

// "{prefix}{ms}{extension}" in the temporary folder, ms being the whole milliseconds since 1970 at `now`
// (0 before 1970).
std::string temporary_output_path(std::string_view prefix, std::string_view extension,
                                  std::chrono::system_clock::time_point now);

}  // namespace ombrix::capture
