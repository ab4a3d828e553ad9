/*
 * Answers web view commands by acting on the WebKitGTK view inside a window. A window and its web
 * view share one label here, so on_target resolves the window and the handlers take the view from
 * it. The plugin's command table connects the command names to these handlers.
 */
#include "framework/plugins/target.hpp"

namespace ombrix::framework {

namespace {

using namespace plugin_args;

Result<nlohmann::json> get_all_webviews(PluginCall& c) {
    nlohmann::json list = nlohmann::json::array();
    for (auto& window : c.app.windows())
        if (window->is_open()) list.push_back({{"label", window->label()}, {"windowLabel", window->label()}});
    return list;
}

// GTK allocations are in logical pixels, so they are multiplied by the scale factor to answer
// physical ones: x = 10 at scale 2 gives 20.
Result<nlohmann::json> webview_position(PluginCall&, Window& window) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(window.native().view), &a);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.native().view));
    return position_json(a.x * scale, a.y * scale);
}

Result<nlohmann::json> webview_size(PluginCall&, Window& window) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(window.native().view), &a);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.native().view));
    return size_json(a.width * scale, a.height * scale);
}

Status set_webview_zoom(PluginCall& c, Window& window) {
    auto value = TRY(number(c, "value"));
    // Written as a negated comparison so that NaN is refused as well as zero and negative values.
    if (!(value > 0)) return fail(invalid(c, "value", "the zoom must be above zero"));
    webkit_web_view_set_zoom_level(window.native().view, value);
    return {};
}

Status internal_toggle_devtools(PluginCall&, Window& window) {
    auto* view = window.native().view;
    // WebKit offers its inspector only with developer extras enabled, so the setting comes first.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // The inspector has a web view of its own only while it is displayed, so a null here means
    // closed.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return {};
}

}  // namespace

Plugin webview_plugin() {
    Plugin plugin;
    plugin.key = "webview";
    plugin.commands = {
        {"get_all_webviews", [](PluginCall& c) { c.call.answer_result(get_all_webviews(c)); }},
        {"webview_position", on_target(webview_position)},
        {"webview_size", on_target(webview_size)},
        {"set_webview_zoom", on_target(set_webview_zoom)},
        {"internal_toggle_devtools", on_target(internal_toggle_devtools)},
    };
    return plugin;
}

}  // namespace ombrix::framework
