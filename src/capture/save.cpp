#include "src/capture/save.hpp"

#include <fmt/format.h>

#include "base/main_thread.hpp"
#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"
#include "src/capture/png.hpp"
#include "src/lib/file_io.hpp"

namespace ombrix::capture {

namespace {

constexpr std::string_view kNotAbsolute = "The path must be absolute";
constexpr std::string_view kCouldntSave = "Couldn't save {}: {}";
constexpr std::string_view kNotUnicode = "path contains invalid UTF-8 characters";
constexpr std::string_view kClipboardGone = "The clipboard closed before the picture was copied";

}  // namespace

Status save_png(const std::string& path, bool default_path, const CapturedImage& image) {
    // A default name in the shared temporary folder is new and owner-only; a given path is replaced,
    // through a link as the user chose it. Either way the picture arrives whole or not at all: a failed
    // save leaves no part of it, and whatever was at the path stays as it was.
    files::ReplaceOptions options;
    if (default_path) {
        options = {.existing = files::Existing::Fail, .links = files::Links::Replace, .mode = 0600};
    }
    auto saved = files::replace_file(path, [&](int fd) { return write_png(fd, image); }, options);
    if (!saved) return fail(fmt::format(kCouldntSave, utf8::shown(path), saved.error()));
    return {};
}

ClipboardWrite desktop_clipboard() {
    return [](const std::shared_ptr<framework::WindowHandle>& window, CapturedImage image,
              runtime::ReplySender<Status> sender) {
        return framework::post_to_window_loop(
            window, [image = std::move(image), sender = std::move(sender)]() mutable {
                sender.send(framework::set_clipboard_image(image.width, image.height, std::move(image.pixels)));
            });
    };
}

boost::asio::awaitable<Result<std::string>> save_capture(std::shared_ptr<framework::WindowHandle> window,
                                                         CaptureRect rect, std::optional<std::string> path,
                                                         CaptureOptions options) {
    if (path && !is_absolute_path(*path)) co_return fail(std::string(kNotAbsolute));
    auto image = co_await capture_window_rect(std::move(window), rect, std::move(options));
    if (!image) co_return fail(std::move(image.error()));
    // The default name takes the clock after the capture has completed.
    bool default_path = !path;
    std::string target = path ? std::move(*path) : temporary_output_path("ombrix-capture-", ".png",
                                                                          std::chrono::system_clock::now());
    if (auto saved = save_png(target, default_path, *image); !saved) co_return fail(std::move(saved.error()));
    if (!utf8::validate(target)) co_return fail(std::string(kNotUnicode));
    co_return target;
}

boost::asio::awaitable<Status> copy_capture(std::shared_ptr<framework::WindowHandle> window, CaptureRect rect,
                                            CaptureOptions options, ClipboardWrite clipboard) {
    auto image = co_await capture_window_rect(window, rect, std::move(options));
    if (!image) co_return fail(std::move(image.error()));
    auto [sender, receiver] = runtime::reply_slot<Status>();
    if (!clipboard(window, std::move(*image), std::move(sender)))
        co_return fail(std::string(kLoopEndedText));
    auto written = co_await receiver.receive();
    if (!written) co_return fail(std::string(kClipboardGone));
    co_return std::move(*written);
}

}  // namespace ombrix::capture
