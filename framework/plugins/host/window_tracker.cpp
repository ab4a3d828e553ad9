/*
 * Connects GTK windows to the saved window states. The signal handlers turn each event into a
 * geometry in physical pixels and pass it to `observe`, which keeps per label both the latest
 * state and the last normal one. `save` and `closed` move those notes into the store and write its
 * file, while `restore` goes the other way, asking the store what to apply given the present
 * monitors. Handlers reach the tracker through a weak pointer, so a window that outlives it
 * reports nothing.
 */
#include "framework/plugins/host/window_tracker.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/main_thread.hpp"
#include "framework/native.hpp"

namespace ombrix::plugins::window_state {

namespace {

// The data of a window's handlers. It carries the label because the handlers get only the widget.
struct Watch {
    std::weak_ptr<WindowTracker> tracker;
    std::string label;
};

// The window's geometry in physical pixels: the client size, and the position of its frame, which is
// what moving a window places.
Observed read(GtkWidget* widget, GdkWindowState state) {
    GtkWindow* gtk = GTK_WINDOW(widget);
    // GTK answers in logical pixels, so everything is multiplied by the scale: 800x600 at scale 2
    // is noted as 1600x1200. `restore` divides by the scale again.
    int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(gtk, &width, &height);
    gtk_window_get_position(gtk, &x, &y);
    Observed seen;
    seen.width = std::uint32_t(std::max(0, width) * scale);
    seen.height = std::uint32_t(std::max(0, height) * scale);
    seen.x = x * scale;
    seen.y = y * scale;
    // Fullscreen counts as maximized, so its size never replaces the normal geometry in `observe`.
    seen.maximized = state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    seen.minimized = state & GDK_WINDOW_STATE_ICONIFIED;
    seen.visible = gtk_widget_get_visible(widget);
    return seen;
}

// A widget that is not realized has no GdkWindow yet; it counts as being in no special state.
GdkWindowState state_of(GtkWidget* widget) {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

void report(GtkWidget* widget, GdkWindowState state, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (auto tracker = watch->tracker.lock()) tracker->observe(watch->label, read(widget, state));
}

gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
    report(widget, state_of(widget), data);
    return FALSE;
}

gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
    // The state comes from the event itself, which holds the state being entered.
    report(widget, event->new_window_state, data);
    return FALSE;
}

// Reads no geometry from the dying widget; `closed` works from what was observed before.
void on_destroy(GtkWidget*, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    if (auto tracker = watch->tracker.lock()) tracker->closed(watch->label);
}

}  // namespace

// The constructor is private, which rules out make_shared. A shared owner is needed for
// `weak_from_this` in `watch`.
std::shared_ptr<WindowTracker> WindowTracker::create(Config config, std::filesystem::path file) {
    return std::shared_ptr<WindowTracker>(new WindowTracker(std::move(config), std::move(file)));
}

void WindowTracker::watch(framework::Window& window) {
    assert_main_thread();
    GtkWidget* widget = window.native().window;
    if (!widget) return;
    auto* watch = new Watch{weak_from_this(), window.label()};
    // The widget owns the Watch and deletes it when its object data is cleared. Call `watch` once
    // per widget: setting this key again would delete the first Watch while its handlers still
    // point to it.
    g_object_set_data_full(G_OBJECT(widget), "ombrix-window-state", watch, [](gpointer p) { delete static_cast<Watch*>(p); });
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), watch);
    g_signal_connect(widget, "window-state-event", G_CALLBACK(on_state), watch);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), watch);
    if (m_config.restore_on_create && !m_config.skip_initial_restore.contains(window.label()))
        (void)restore(window, m_config.flags);
}

Status WindowTracker::restore(framework::Window& window, std::uint32_t flags) {
    assert_main_thread();
    GtkWidget* widget = window.native().window;
    if (!widget || !window.is_open()) return fail(fmt::format("window not found: {}", window.label()));
    GdkDisplay* display = gtk_widget_get_display(widget);
    std::vector<Rect> monitors;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        int s = gdk_monitor_get_scale_factor(monitor);
        // Each monitor is scaled by its own factor, to be in the same physical unit as the
        // records: 1920x1080 at scale 2 becomes 3840x2160.
        monitors.push_back({area.x * s, area.y * s, std::uint32_t(area.width * s), std::uint32_t(area.height * s)});
    }
    auto apply = m_store.restore(m_config.state_key(window.label()), flags, monitors);
    GtkWindow* gtk = GTK_WINDOW(widget);
    int scale = std::max(1, gtk_widget_get_scale_factor(widget));
    if (apply.size) {
        // GTK refuses sizes below 1, which the division could otherwise yield.
        int width = std::max(1, int(apply.size->first / std::uint32_t(scale)));
        int height = std::max(1, int(apply.size->second / std::uint32_t(scale)));
        // A window that is not shown yet takes its first size from the default size.
        gtk_window_set_default_size(gtk, width, height);
        gtk_window_resize(gtk, width, height);
    }
    if (apply.position) gtk_window_move(gtk, apply.position->first / scale, apply.position->second / scale);
    if (apply.maximize) gtk_window_maximize(gtk);
    return {};
}

// Example: a window at 800x600 is maximized and first reports 1920x1080 without the flag, so
// `normal` becomes 1920x1080 and `before_normal` 800x600. The next report has the flag and the
// same size, which brings 800x600 back.
void WindowTracker::observe(const std::string& label, const Observed& now) {
    auto& seen = m_seen[label];
    bool was_maximized = seen.has_current && seen.current.maximized;
    if (now.maximized && !was_maximized && seen.has_normal && seen.normal.width == now.width &&
        seen.normal.height == now.height) {
        // The resize to the maximized size can arrive before the state says maximized; the geometry
        // from before that resize is the one to keep.
        seen.normal = seen.before_normal;
        // With no earlier normal geometry, `before_normal` is all zeros and must not count as one.
        seen.has_normal = seen.normal.width > 0 && seen.normal.height > 0;
    }
    if (!now.maximized && !now.minimized && now.width > 0 && now.height > 0) {
        seen.before_normal = seen.normal;
        seen.normal = now;
        seen.has_normal = true;
    }
    seen.current = now;
    seen.has_current = true;
}

// The normal geometry goes to the store first and the maximized state second. A window never seen
// in a normal state has just its current one to record.
void WindowTracker::record(const std::string& label, const Seen& seen, std::uint32_t flags) {
    auto key = m_config.state_key(label);
    if (seen.has_normal) m_store.record(key, seen.normal, flags);
    if (seen.has_current && (seen.current.maximized || !seen.has_normal)) m_store.record(key, seen.current, flags);
}

Status WindowTracker::save(std::uint32_t flags) {
    assert_main_thread();
    // Windows closed earlier are not in `m_seen`; `closed` already put them in the store.
    for (const auto& [label, seen] : m_seen) record(label, seen, flags);
    return m_store.save(m_file);
}

void WindowTracker::closed(const std::string& label) {
    auto it = m_seen.find(label);
    // A window that never reported leaves its stored record as it was.
    if (it == m_seen.end()) return;
    record(label, it->second, m_config.flags);
    m_seen.erase(it);
    // A file that cannot be written costs the saved geometry, nothing more.
    (void)m_store.save(m_file);
}

}  // namespace ombrix::plugins::window_state
