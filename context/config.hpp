#pragma once
// The packaged configuration: what the product is called, its identifier, its one window record,
// what its pages may load and the settings of the plugins that read configuration. Compiled in; no
// configuration file is read at run time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::context {

enum class WindowEffect { Mica };

// The window effects of a record: the list, with no colour and no corner radius in the packaged data.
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

// One entry of the window list. Sizes and positions are logical pixels.
struct WindowRecord {
    std::string label = "main";
    bool create = true;
    std::string url = "index.html";
    std::string title;
    double width = 800;
    double height = 600;
    std::optional<Position> position;
    bool center = false;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool prevent_overflow = false;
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
    bool incognito = false;
    bool browser_extensions = false;
    bool zoom_hotkeys = false;
    bool use_https_scheme = false;
    bool javascript_disabled = false;
    // Settings that only another platform's window manager reads; copied along with the record.
    bool hidden_title = false;
    std::optional<Position> traffic_light_position;
    std::string title_bar_style = "visible";

    friend bool operator==(const WindowRecord&, const WindowRecord&) = default;
};

struct SecurityConfig {
    std::optional<std::string> content_security_policy;  // none: pages are served without a policy
    bool asset_protocol = true;
    std::vector<std::string> asset_scope;  // empty: files are admitted one by one at run time
    bool global_scripting = true;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string web_folder;
    std::string dev_url;
    std::vector<WindowRecord> windows;
    SecurityConfig security;
    std::vector<std::string> bundle_icons;
    // Plugin key to the object that plugin reads when it starts.
    nlohmann::json plugins;
};

// Scheme and host of the update feeds; the `updater` section's endpoint is the stable feed on it.
inline constexpr std::string_view kUpdateHost = "https://updates.ombrix.studio";

// A fresh copy of the packaged configuration (start-up edits the window records of its copy).
Config packaged_config();

}  // namespace ombrix::context
