/*
 * Builds the list of core plugins anew on each call, in fixed order: window, webview, app, event,
 * path.
 */
#include "framework/plugins/plugins.hpp"

namespace ombrix::framework {

std::vector<Plugin> core_plugins() {
    std::vector<Plugin> plugins;
    plugins.push_back(window_plugin());
    plugins.push_back(webview_plugin());
    plugins.push_back(app_plugin());
    plugins.push_back(event_plugin());
    plugins.push_back(path_plugin());
    return plugins;
}

}  // namespace ombrix::framework
