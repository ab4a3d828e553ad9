/*
 * Answers window commands by querying and changing GTK 3 windows. Handlers that act on a chosen
 * window go through on_target, directly or by way of the query and action adapters, while those
 * about monitors, the pointer or the list of windows use the calling window or the application.
 * GTK works in logical pixels, so positions and sizes are multiplied by an integer scale factor on
 * the way out. Some answers come from the window's stored config rather than from GTK, so setters
 * that affect both must update both.
 */
#include "framework/plugins/target.hpp"

namespace ombrix::framework {

namespace {

using namespace plugin_args;

GtkWindow* gtk(Window& w) { return GTK_WINDOW(w.native().window); }
int scale(Window& w) { return gtk_widget_get_scale_factor(w.native().window); }

// A window that is not realized has no GdkWindow yet. It then reports no state flags, so
// is_fullscreen and is_minimized answer false.
GdkWindowState state(Window& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.native().window);
    return gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// Accepts null and answers JSON null, so callers can pass on a failed lookup unchecked. Values are
// scaled by the monitor's own factor: a logical 1920 x 1080 at scale 2 is reported as 3840 x 2160.
// The work area is the part left free by panels and docks.
nlohmann::json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle geometry, work;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work);
    int s = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    return {
        {"name", model ? nlohmann::json(model) : nlohmann::json()},
        {"size", size_json(geometry.width * s, geometry.height * s)},
        {"position", position_json(geometry.x * s, geometry.y * s)},
        {"workArea", {{"position", position_json(work.x * s, work.y * s)}, {"size", size_json(work.width * s, work.height * s)}}},
        {"scaleFactor", s},
    };
}

// Before the window is realized there is no GdkWindow to look up, so the monitor is found from the
// position GTK reports for it.
GdkMonitor* current_monitor_of(Window& w) {
    GdkDisplay* display = gtk_widget_get_display(w.native().window);
    GdkWindow* gdk = gtk_widget_get_window(w.native().window);
    if (gdk) return gdk_display_get_monitor_at_window(display, gdk);
    int x = 0, y = 0;
    gtk_window_get_position(gtk(w), &x, &y);
    return gdk_display_get_monitor_at_point(display, x, y);
}

// Answers the origin of the GdkWindow on the screen, which leaves out a frame drawn by the window
// manager. Without a GdkWindow the position GTK reports is the nearest value.
Result<nlohmann::json> inner_position(PluginCall&, Window& w) {
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(w.native().window)) gdk_window_get_origin(gdk, &x, &y);
    else gtk_window_get_position(gtk(w), &x, &y);
    return position_json(x * scale(w), y * scale(w));
}

// The frame extents include the window manager's title bar and borders, so this can differ from
// inner_position. The position read first stays in use if there is no GdkWindow.
Result<nlohmann::json> outer_position(PluginCall&, Window& w) {
    int x = 0, y = 0;
    gtk_window_get_position(gtk(w), &x, &y);
    if (GdkWindow* gdk = gtk_widget_get_window(w.native().window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
    }
    return position_json(x * scale(w), y * scale(w));
}

Result<nlohmann::json> inner_size(PluginCall&, Window& w) {
    int width = 0, height = 0;
    gtk_window_get_size(gtk(w), &width, &height);
    return size_json(width * scale(w), height * scale(w));
}

// Measures the frame with its decorations. Before the window is realized no frame exists, and the
// answer equals inner_size.
Result<nlohmann::json> outer_size(PluginCall& c, Window& w) {
    if (GdkWindow* gdk = gtk_widget_get_window(w.native().window)) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        return size_json(frame.width * scale(w), frame.height * scale(w));
    }
    return inner_size(c, w);
}

Result<nlohmann::json> available_monitors(PluginCall& c) {
    GdkDisplay* display = gtk_widget_get_display(c.window.native().window);
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
}

// Compares the point with each monitor's rectangle, scaled by that monitor's own factor. The first
// match in index order wins, and a point outside all of them answers null, not an error.
Result<nlohmann::json> monitor_from_point(PluginCall& c) {
    auto x = TRY(number(c, "x"));
    auto y = TRY(number(c, "y"));
    GdkDisplay* display = gtk_widget_get_display(c.window.native().window);
    // The point is physical; monitors are found in logical coordinates.
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(monitor, &g);
        int s = gdk_monitor_get_scale_factor(monitor);
        // Left and top edges are included, right and bottom are not, so a shared edge belongs to
        // one monitor. With two 1920-wide monitors side by side at scale 1, x = 1919 is on the
        // first and x = 1920 on the second.
        if (x >= g.x * s && x < (g.x + g.width) * s && y >= g.y * s && y < (g.y + g.height) * s) return monitor_json(monitor);
    }
    return nlohmann::json();
}

Result<nlohmann::json> cursor_position(PluginCall& c) {
    GdkDisplay* display = gtk_widget_get_display(c.window.native().window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // A display may have no seat or no pointer, and there is no position to give then.
    if (!pointer) return fail("no pointer device");
    int x = 0, y = 0;
    GdkScreen* screen = nullptr;
    gdk_device_get_position(pointer, &screen, &x, &y);
    // GDK gives the pointer in logical pixels; the factor is that of the calling window, not of
    // the monitor under the pointer.
    int s = scale(c.window);
    return position_json(x * s, y * s);
}

// A size argument: {"Logical": {width, height}} or {"Physical": {width, height}}, or null for none.
Result<std::optional<std::pair<int, int>>> logical_size(PluginCall& c, Window& w, std::string_view key) {
    // A missing key and an explicit null both succeed with an empty optional, which set_min_size
    // takes as "no minimum". A malformed size is an error instead.
    auto* value = find(c, key);
    if (!value || value->is_null()) return std::optional<std::pair<int, int>>();
    // "Logical" is tried first and wins if both keys are present. A kind that is present but lacks
    // a numeric width or height leaves the loop for the error below.
    for (const char* kind : {"Logical", "Physical"}) {
        if (!value->is_object() || !value->contains(kind)) continue;
        auto& size = (*value)[kind];
        if (!size.is_object() || !size.contains("width") || !size.contains("height") || !size["width"].is_number() ||
            !size["height"].is_number())
            break;
        // Logical sizes pass through; physical ones are divided by the window's scale. At scale 2,
        // a physical 1601 x 900 becomes 800 x 450, since the conversion to int drops the fraction.
        double divisor = std::string_view(kind) == "Physical" ? scale(w) : 1;
        return std::optional<std::pair<int, int>>(
            std::pair{int(size["width"].get<double>() / divisor), int(size["height"].get<double>() / divisor)});
    }
    return fail(invalid(c, key, "expected a Logical or Physical size"));
}

// Keeps the stored config and the GTK hint in step. Both use logical pixels, which is why
// logical_size runs first; if it fails, neither is changed.
Status set_min_size(PluginCall& c, Window& w) {
    auto size = TRY(logical_size(c, w, "value"));
    auto& config = w.native().config;
    config.min_width = size ? std::optional<double>(size->first) : std::nullopt;
    config.min_height = size ? std::optional<double>(size->second) : std::nullopt;
    GdkGeometry geometry{};
    geometry.min_width = size ? size->first : 0;
    geometry.min_height = size ? size->second : 0;
    // The mask says which fields of the geometry count. With no size it is empty, so the zeros
    // above are not applied as a minimum and the former one is lifted.
    gtk_window_set_geometry_hints(gtk(w), nullptr, &geometry, size ? GDK_HINT_MIN_SIZE : GdkWindowHints(0));
    return {};
}

Status set_title(PluginCall& c, Window& w) {
    auto title = TRY(text(c, "value"));
    gtk_window_set_title(gtk(w), title.c_str());
    return {};
}

// Null and "light" have the same effect, as both clear the dark preference. GtkSettings belongs to
// the screen, not to one window, so the change reaches the other windows of the process on that
// screen.
Status set_theme(PluginCall& c, Window& w) {
    auto theme = TRY(optional_text(c, "value"));
    if (theme && *theme != "light" && *theme != "dark") return fail(invalid(c, "value", "expected \"light\", \"dark\" or null"));
    GtkSettings* settings = gtk_widget_get_settings(w.native().window);
    g_object_set(settings, "gtk-application-prefer-dark-theme", theme && *theme == "dark", nullptr);
    return {};
}

// Reads the same screen-wide preference that set_theme writes, so it reflects a change made
// through another window too.
Result<std::string> theme(PluginCall&, Window& w) {
    gboolean dark = FALSE;
    g_object_get(gtk_widget_get_settings(w.native().window), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return std::string(dark ? "dark" : "light");
}

Status start_dragging(PluginCall&, Window& w) {
    GdkDisplay* display = gtk_widget_get_display(w.native().window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer device");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the primary one, whose release ends the drag. The coordinates stay as GDK gave
    // them, because GTK expects logical root coordinates here. No input event reaches this
    // command, so GDK_CURRENT_TIME stands for its timestamp.
    gtk_window_begin_move_drag(gtk(w), 1, x, y, GDK_CURRENT_TIME);
    return {};
}

Status toggle_maximize(PluginCall&, Window& w) {
    auto& config = w.native().config;
    // A window that may not be resized or maximized is left alone, and the command still succeeds.
    // The same two settings decide the answer of is_maximizable.
    if (!config.resizable || !config.maximizable) return {};
    if (gtk_window_is_maximized(gtk(w))) gtk_window_unmaximize(gtk(w));
    else gtk_window_maximize(gtk(w));
    return {};
}

// Adapts a query on the window's GTK state.
template <class F>
PluginCommand query(F get) {
    // The value is wrapped in JSON, so get may return a bool, a number, a text or a ready JSON
    // value. Such queries fail only when on_target finds no window.
    return on_target([get](PluginCall&, Window& w) -> Result<nlohmann::json> { return nlohmann::json(get(w)); });
}

// Adapts an action without arguments.
template <class F>
PluginCommand action(F act) {
    // The action's own result is not reported: the caller gets success as soon as act returns,
    // even if the window manager has yet to carry out the request.
    return on_target([act](PluginCall&, Window& w) -> Status {
        act(w);
        return {};
    });
}

}  // namespace

// Builds the table from command names to handlers. Entries wrapped by on_target, query or action
// accept a `label` argument; the bare lambdas do not look at it and use the calling window or the
// application.
Plugin window_plugin() {
    Plugin plugin;
    plugin.key = "window";
    plugin.commands = {
        // Mobile concepts that a desktop window does not have.
        {"activity_name", [](PluginCall& c) { c.call.answer_json(nullptr); }},
        {"scene_identifier", [](PluginCall& c) { c.call.answer_json(nullptr); }},
        {"available_monitors", [](PluginCall& c) { c.call.answer_result(available_monitors(c)); }},
        {"primary_monitor", [](PluginCall& c) {
             GdkDisplay* display = gtk_widget_get_display(c.window.native().window);
             // A display may have no primary monitor; monitor_json then turns the null into a JSON
             // null.
             c.call.answer_json(monitor_json(gdk_display_get_primary_monitor(display)));
         }},
        {"current_monitor", query([](Window& w) { return monitor_json(current_monitor_of(w)); })},
        {"monitor_from_point", [](PluginCall& c) { c.call.answer_result(monitor_from_point(c)); }},
        {"cursor_position", [](PluginCall& c) { c.call.answer_result(cursor_position(c)); }},
        {"get_all_windows", [](PluginCall& c) { c.call.answer_json(c.app.window_labels()); }},
        {"inner_position", on_target(inner_position)},
        {"outer_position", on_target(outer_position)},
        {"inner_size", on_target(inner_size)},
        {"outer_size", on_target(outer_size)},
        {"scale_factor", query([](Window& w) { return scale(w); })},
        {"is_always_on_top", query([](Window& w) { return w.native().config.always_on_top; })},
        {"is_closable", query([](Window& w) { return bool(gtk_window_get_deletable(gtk(w))); })},
        {"is_decorated", query([](Window& w) { return bool(gtk_window_get_decorated(gtk(w))); })},
        {"is_enabled", query([](Window& w) { return bool(gtk_widget_get_sensitive(w.native().window)); })},
        {"is_focused", query([](Window& w) { return bool(gtk_window_is_active(gtk(w))); })},
        {"is_fullscreen", query([](Window& w) { return bool(state(w) & GDK_WINDOW_STATE_FULLSCREEN); })},
        {"is_maximizable", query([](Window& w) { return w.native().config.maximizable && w.native().config.resizable; })},
        {"is_maximized", query([](Window& w) { return bool(gtk_window_is_maximized(gtk(w))); })},
        {"is_minimizable", query([](Window& w) { return w.native().config.minimizable; })},
        {"is_minimized", query([](Window& w) { return bool(state(w) & GDK_WINDOW_STATE_ICONIFIED); })},
        {"is_resizable", query([](Window& w) { return bool(gtk_window_get_resizable(gtk(w))); })},
        {"is_visible", query([](Window& w) { return bool(gtk_widget_get_visible(w.native().window)); })},
        {"title", query([](Window& w) {
             // GTK returns null for a window without a title, and a std::string must not be built
             // from null.
             const char* title = gtk_window_get_title(gtk(w));
             return std::string(title ? title : "");
         })},
        {"theme", on_target(theme)},
        {"internal_toggle_maximize", on_target(toggle_maximize)},
        {"set_focus", action([](Window& w) { gtk_window_present(gtk(w)); })},
        {"set_min_size", on_target(set_min_size)},
        {"set_theme", on_target(set_theme)},
        {"set_title", on_target(set_title)},
        {"show", action([](Window& w) { gtk_widget_show(w.native().window); })},
        {"unminimize", action([](Window& w) { gtk_window_deiconify(gtk(w)); })},
        {"start_dragging", on_target(start_dragging)},
        {"close", action([](Window& w) {
             // Goes through GTK's normal close request, so a delete-event handler can still refuse
             // it. A window that is not closable ignores the command without an error.
             if (w.native().config.closable) gtk_window_close(gtk(w));
         })},
    };
    return plugin;
}

}  // namespace ombrix::framework
