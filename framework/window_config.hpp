#pragma once
// The settings of one window: the one record that the packaged window list is written in and that the
// framework creates windows from. Plain data with no GTK and nothing to link, so that the packaged
// configuration (and the console roles built on it) can hold it without the desktop framework.

#include <optional>
#include <string>
#include <vector>

namespace ombrix::framework {

enum class WindowEffect { Mica };

// The backdrop effects of a window, with their colour and corner radius; only another system's window
// manager draws them.
struct WindowEffects {
    std::vector<WindowEffect> effects;
    std::optional<std::string> color;
    std::optional<double> radius;
    friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};

struct Position {
    double x = 0;
    double y = 0;
    friend bool operator==(const Position&, const Position&) = default;
};

// Sizes and positions are in logical pixels.
struct WindowConfig {
    std::string label = "main";
    bool create = true;              // created when the application is built
    std::string url = "index.html";  // a page of the application, or an absolute URL
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<double> x, y;
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool prevent_overflow = false;  // keep the window inside its monitor's work area
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;
    bool focusable = true;
    bool visible = true;
    bool decorations = true;
    bool transparent = false;
    std::optional<WindowEffects> effects;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool shadow = true;
    bool drag_drop = true;
    bool incognito = false;           // this window's page data is never stored
    bool browser_extensions = false;  // WebKitGTK loads no browser extensions
    bool zoom_hotkeys = false;        // WebKitGTK offers no zoom shortcuts of its own
    bool https_scheme = false;        // pages are always served from ombrix://localhost
    bool scripts_disabled = false;
    std::string user_agent;
    std::string background_color;      // CSS colour of the page before it paints; empty: the default
    std::optional<std::string> theme;  // "light" or "dark"; none follows the system
    bool devtools = false;
    // Settings that only other systems read; kept so that windows copied from this record carry them.
    bool hidden_title = false;
    std::optional<Position> traffic_light_position;
    std::string title_bar_style = "visible";

    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

}  // namespace ombrix::framework
