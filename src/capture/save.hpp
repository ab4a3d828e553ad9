#pragma once
// Saving a capture as a PNG file and copying it to the clipboard.

#include <optional>
#include <string>

#include "src/capture/capture.hpp"

namespace ombrix::capture {

// Where the clipboard picture goes: the desktop clipboard on the main thread, unless a test says else.
// Answers false when the main thread's loop has ended and nothing can be queued.
using ClipboardWrite = std::function<bool(const std::shared_ptr<framework::WindowHandle>&, CapturedImage,
                                          runtime::ReplySender<Status>)>;
ClipboardWrite desktop_clipboard();

// Captures the rectangle and writes it as PNG to `path`, or to "ombrix-capture-{ms}.png" in the
// temporary folder; answers the path written.
boost::asio::awaitable<Result<std::string>> save_capture(std::shared_ptr<framework::WindowHandle> window,
                                                         CaptureRect rect, std::optional<std::string> path,
                                                         CaptureOptions options);

// Captures the rectangle and puts the picture on the clipboard.
boost::asio::awaitable<Status> copy_capture(std::shared_ptr<framework::WindowHandle> window, CaptureRect rect,
                                            CaptureOptions options, ClipboardWrite clipboard);

// Writes the picture as PNG to a given path (created or replaced, links followed as the user chose it;
// anything but a regular file refused without waiting) or to a new default path in the shared temporary
// folder (created owner-only, never over an existing name or through a link). The file is written
// whole under a temporary name and only then takes its own, so a failure leaves nothing of it and an
// older file at the path as it was. Fails with "Couldn't save {}: {}".
Status save_png(const std::string& path, bool default_path, const CapturedImage& image);

}  // namespace ombrix::capture
