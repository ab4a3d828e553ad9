#include "framework/snapshot.hpp"

#include <cairo.h>

#include <memory>
#include <utility>

#include "framework/native.hpp"

namespace ombrix::framework {

namespace {

std::shared_ptr<Window> window_of(const std::shared_ptr<WindowHandle>& handle) {
    return std::dynamic_pointer_cast<Window>(handle);
}

struct PendingSnapshot {
    SnapshotDone done;
};

// Takes over the caller's reference to the surface. The engine's picture is an image surface over
// memory shared with the web process; cairo counts its references atomically and the engine's own hold
// on that memory is counted thread-safely too, so the last holder may give it up on any thread. That
// keeps the unmapping (about a millisecond for a large window) off the main thread, which runs the
// next capture.
Result<WebViewSnapshot> hold_surface(cairo_surface_t* surface) {
    WebViewSnapshot snapshot;
    snapshot.owner = std::shared_ptr<const void>(surface, [](const void* p) {
        cairo_surface_destroy(static_cast<cairo_surface_t*>(const_cast<void*>(p)));
    });
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE) return fail("the picture is not an image");
    cairo_surface_flush(surface);
    auto format = cairo_image_surface_get_format(surface);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24)
        return fail("the picture is not in a 32-bit pixel format");
    int width = cairo_image_surface_get_width(surface);
    int height = cairo_image_surface_get_height(surface);
    int stride = cairo_image_surface_get_stride(surface);
    snapshot.opaque = format == CAIRO_FORMAT_RGB24;
    if (width <= 0 || height <= 0) return snapshot;
    const unsigned char* data = cairo_image_surface_get_data(surface);
    if (!data || stride < width * 4) return fail("the picture has no pixels");
    snapshot.width = std::uint32_t(width);
    snapshot.height = std::uint32_t(height);
    snapshot.stride = std::uint32_t(stride);
    snapshot.data = data;
    return snapshot;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingSnapshot> pending(static_cast<PendingSnapshot*>(data));
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!surface) {
        std::string text = error ? error->message : "no picture";
        if (error) g_error_free(error);
        pending->done(fail(std::move(text)));
        return;
    }
    pending->done(hold_surface(surface));
}

}  // namespace

WebViewSnapshot snapshot_of_bytes(std::uint32_t width, std::uint32_t height, std::uint32_t stride, bool opaque,
                                  std::vector<std::uint8_t> bytes) {
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const std::uint8_t* data = owned->data();
    return {width, height, stride, opaque, data, std::move(owned)};
}

bool post_to_window_loop(const std::shared_ptr<WindowHandle>& handle, std::move_only_function<void()> fn) {
    auto window = window_of(handle);
    if (!window) return false;
    // The application outlives its windows' handles only while its loop runs; the flag is read before
    // anything of the application is touched.
    if (window->native().app->impl().loop_ended.load()) return false;
    post_to_main(std::move(fn));
    return true;
}

void snapshot_web_view(const std::shared_ptr<WindowHandle>& handle, SnapshotDone done) {
    assert_main_thread();
    auto window = window_of(handle);
    if (!window || !window->is_open() || !window->native().view) return;
    auto* pending = new PendingSnapshot{std::move(done)};
    webkit_web_view_get_snapshot(window->native().view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                 nullptr, &on_snapshot, pending);
}

Status set_clipboard_image(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> rgba) {
    assert_main_thread();
    if (width == 0 || height == 0 || width > std::uint32_t(G_MAXINT / 4) || height > std::uint32_t(G_MAXINT) ||
        rgba.size() != std::size_t(width) * height * 4)
        return fail("The image or the text that was about the be transferred to/from the clipboard could not be "
                    "converted to the appropriate format.");
    // The pixel buffer moves into the GBytes; the clipboard keeps the picture until it is replaced.
    auto* owned = new std::vector<std::uint8_t>(std::move(rgba));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); },
                                               owned);
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(width), int(height), int(width) * 4);
    g_bytes_unref(bytes);
    if (!pixbuf)
        return fail("The image or the text that was about the be transferred to/from the clipboard could not be "
                    "converted to the appropriate format.");
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_set_image(board, pixbuf);
    g_object_unref(pixbuf);
    // Lets a clipboard manager keep the picture after this program ends.
    gtk_clipboard_set_can_store(board, nullptr, 0);
    return {};
}

}  // namespace ombrix::framework
