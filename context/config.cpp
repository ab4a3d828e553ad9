#include "context/config.hpp"

namespace ombrix::context {

namespace {

// The operator's hosts. The update-signing key is a build setting (OMBRIX_UPDATE_PUBKEY), so that no
// key is written into the sources; an empty key makes every update fail its signature check.
constexpr const char* kWebDomain = "ombrix.studio";
#ifndef OMBRIX_UPDATE_PUBKEY
#define OMBRIX_UPDATE_PUBKEY ""
#endif

WindowRecord main_window() {
    WindowRecord w;
    w.label = "main";
    w.create = true;
    w.url = "index.html";
    w.title = "Ombrix Divude";
    w.width = 1280.0;
    w.height = 800.0;
    // Hidden until its page asks to be shown, so the window never flashes an empty frame.
    w.visible = false;
    w.hidden_title = true;
    w.traffic_light_position = Position{19.0, 26.0};
    w.title_bar_style = "overlay";
    return w;
}

}  // namespace

Config packaged_config() {
    Config c;
    c.product_name = "Ombrix Divude";
    c.version = "2026.1.1";
    c.identifier = "studio.ombrix";
    c.web_folder = "../dist";
    c.dev_url = "http://localhost:5173";
    c.windows = {main_window()};
    c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                      "icons/icon.ico"};
    c.plugins = {
        {"deep-link",
         {{"desktop", {{"schemes", {"ombrix"}}}},
          {"mobile", {{{"appLink", false}, {"scheme", {"ombrix"}}}, {{"host", kWebDomain}}}}}},
        {"macos-fps", {{"enabled", true}}},
        {"updater", {{"endpoints", {std::string(kUpdateHost) + "/studio/stable/latest.json"}}, {"pubkey", OMBRIX_UPDATE_PUBKEY}}},
    };
    return c;
}

}  // namespace ombrix::context
