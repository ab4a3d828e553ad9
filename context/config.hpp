#pragma once
// The packaged configuration: what the product is called, its identifier, its one window record,
// what its pages may load and the settings of the plugins that read configuration. Compiled in; no
// configuration file is read at run time.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/window_config.hpp"

namespace ombrix::context {

// The window list is written in the framework's own window record, so that a setting added to it
// reaches the packaged records and the windows made from them alike. The record is plain data.
using framework::Position;
using framework::WindowEffect;
using framework::WindowEffects;
using WindowRecord = framework::WindowConfig;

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
