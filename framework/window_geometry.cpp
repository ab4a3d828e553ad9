/*
 * Reads the work area of a window's monitor and moves or resizes the window, converting between
 * physical pixels and the logical ones GTK works in. Each public function calls
 * assert_main_thread, then fails for a closed window, and only then touches GTK. The work area is
 * multiplied by its monitor's scale factor, while the physical setters divide by the window's own.
 */
#include "framework/window_geometry.hpp"

#include <cmath>

#include "framework/native.hpp"

namespace ombrix::framework {

namespace {

constexpr const char* kClosedText = "the window is closed";

bool usable(Window& window) { return window.native().open.load() && window.native().window; }

// Callers check usable() first, since the widget is read here untested. The result is at least 1,
// so dividing by it is defined.
int scale_of(Window& window) {
    int scale = gtk_widget_get_scale_factor(window.native().window);
    return scale > 0 ? scale : 1;
}

}  // namespace

Result<std::optional<MonitorWorkArea>> current_work_area(Window& window) {
    assert_main_thread();
    if (!usable(window)) return fail(kClosedText);
    GtkWidget* widget = window.native().window;
    GdkDisplay* display = gtk_widget_get_display(widget);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
        // A window that was never shown has no GDK window yet; the monitor under its intended
        // position is the one it will open on.
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    // An empty optional inside a success, so callers can tell a missing monitor from a closed
    // window.
    if (!monitor) return std::optional<MonitorWorkArea>();
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // At factor 2, a logical area 1920 wide at x 100 becomes 3840 wide at x 200. A negative size
    // becomes 0 before the cast, which would wrap it to a huge number.
    return std::optional<MonitorWorkArea>(MonitorWorkArea{work.x * scale, work.y * scale,
                                                          std::uint32_t(std::max(0, work.width * scale)),
                                                          std::uint32_t(std::max(0, work.height * scale))});
}

Status set_physical_size(Window& window, std::uint32_t width, std::uint32_t height) {
    assert_main_thread();
    if (!usable(window)) return fail(kClosedText);
    int scale = scale_of(window);
    // The division drops the remainder: 1001 at factor 2 gives 500. GTK requires a resize to be
    // above zero, so 0 becomes 1.
    int w = std::max(1, int(width / std::uint32_t(scale)));
    int h = std::max(1, int(height / std::uint32_t(scale)));
    // A hidden window keeps this as the size it opens with; a shown one is resized.
    gtk_window_set_default_size(GTK_WINDOW(window.native().window), w, h);
    gtk_window_resize(GTK_WINDOW(window.native().window), w, h);
    return {};
}

Status set_physical_position(Window& window, std::int32_t x, std::int32_t y) {
    assert_main_thread();
    if (!usable(window)) return fail(kClosedText);
    int scale = scale_of(window);
    // Truncates toward zero: at factor 2, -3 becomes -1.
    gtk_window_move(GTK_WINDOW(window.native().window), x / scale, y / scale);
    return {};
}

Status set_logical_position(Window& window, double x, double y) {
    assert_main_thread();
    if (!usable(window)) return fail(kClosedText);
    gtk_window_move(GTK_WINDOW(window.native().window), int(std::lround(x)), int(std::lround(y)));
    return {};
}

}  // namespace ombrix::framework
