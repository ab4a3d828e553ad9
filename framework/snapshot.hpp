#pragma once
// Pictures of a window's web view and images on the desktop clipboard, for the program's capture
// commands. No GTK type appears here, so the commands that use it build and run without a display.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/result.hpp"
#include "framework/handles.hpp"

namespace ombrix::framework {

// The pixels the web engine rendered, as it hands them over: 32-bit words in native byte order holding
// alpha, red, green and blue from the high byte down, colours premultiplied by alpha, rows `stride`
// bytes apart from `data` on. `opaque` pictures carry no alpha (their alpha byte is undefined).
// The pixels are not copied: they stay alive, unchanged, while any copy of the snapshot holds `owner`.
// Any thread may read them and drop the last copy.
struct WebViewSnapshot {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t stride = 0;
    bool opaque = false;
    const std::uint8_t* data = nullptr;
    std::shared_ptr<const void> owner;
};

// A snapshot whose pixels are `bytes` (stride × height of them), which it keeps.
WebViewSnapshot snapshot_of_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t stride, bool opaque,
                                  std::vector<std::uint8_t> bytes);

// Called once, on the main thread, with the picture or the engine's own error text.
using SnapshotDone = std::move_only_function<void(Result<WebViewSnapshot>)>;

// Any thread. Queues fn on the main thread of the application that the window belongs to. Answers false
// when that application's event loop has ended (fn is then destroyed unrun) or when the handle is no
// window of this framework.
bool post_to_window_loop(const std::shared_ptr<WindowHandle>& window, std::move_only_function<void()> fn);

// Main thread. Takes a picture of the visible part of the window's web view, at its pixel size. The
// main thread hands the engine's picture on as it is, without copying or reading its pixels. `done` is
// destroyed without being called when the window or its web view is already gone.
void snapshot_web_view(const std::shared_ptr<WindowHandle>& window, SnapshotDone done);

// Main thread. Offers the image on the desktop clipboard in every image format the toolkit can write
// (PNG among them) until something else is copied. The pixels are red, green, blue, alpha (not
// premultiplied), rows top to bottom, width × 4 bytes each; they are taken over, not copied.
Status set_clipboard_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba);

}  // namespace ombrix::framework
