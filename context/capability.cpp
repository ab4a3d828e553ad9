/*
 * Turns a compact table of granted plugin commands into the capability value that capability()
 * hands out. build_capability() first gives each command in the table one entry without a scope,
 * then overwrites the entries of the HTTP commands and of open_url with ones that name a scope id.
 * Those ids lead into command_scopes, while global_scopes is keyed by plugin. The overwriting has
 * to follow the loop, which would otherwise wipe the scope ids again.
 */
#include "context/capability.hpp"

#include <initializer_list>
#include <string_view>

namespace ombrix::context {

namespace {

// The command list refers to an array that lives only as long as the table in build_capability(),
// so a grant must not outlive that call.
struct PluginGrant {
    std::string_view plugin;
    std::initializer_list<std::string_view> commands;
};

// Each pattern becomes an object of its own, such as {"url": "tel:*"}; the deny list stays empty.
ScopeData urls(std::initializer_list<const char*> patterns) {
    ScopeData scope;
    for (auto p : patterns) scope.allow.push_back({{"url", p}});
    return scope;
}

CapabilityData build_capability() {
    // The granted commands, one line per plugin, in key order.
    const std::initializer_list<PluginGrant> granted = {
        {"app", {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
                 "supports_multiple_windows", "version"}},
        {"clipboard-manager", {"write_text"}},
        {"dialog", {"message", "open", "save"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"fs", {"mkdir", "open", "read_dir", "remove", "stat", "write", "write_file"}},
        {"http", {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"mcp-bridge", {"capture_native_screenshot", "emit_event", "execute_command", "execute_js",
                        "get_backend_state", "get_ipc_events", "get_window_info", "list_windows", "report_ipc_event",
                        "request_script_injection", "script_result", "start_ipc_monitor", "stop_ipc_monitor"}},
        {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                  "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                  "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                  "set_text", "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                  "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                  "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position",
                     "webview_size"}},
        {"window", {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
                    "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                    "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
                    "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
                    "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
                    "scene_identifier", "set_focus", "set_min_size", "set_theme", "set_title", "show",
                    "start_dragging", "theme", "title", "unminimize"}},
    };
    CapabilityData c;
    // Patterns cover the whole label, so "window-*" matches "window-2" but not "source-window-2",
    // which needs the pattern of its own.
    c.windows = {"main", "source-window-*", "window-*"};
    // "dialog" with "open" becomes the key "plugin:dialog|open", holding one entry without a scope
    // id. A new command that needs no scope is therefore only a new word in the table.
    for (const auto& grant : granted)
        for (auto command : grant.commands)
            c.allowed["plugin:" + std::string(grant.plugin) + "|" + std::string(command)] = {EntryData{}};

    // The HTTP commands carry one scope each, numbered in the order of their plugin's default set.
    c.allowed["plugin:http|fetch"] = {{1}};
    c.allowed["plugin:http|fetch_cancel"] = {{2}};
    c.allowed["plugin:http|fetch_send"] = {{3}};
    c.allowed["plugin:http|fetch_read_body"] = {{4}};
    c.allowed["plugin:http|fetch_cancel_body"] = {{5}};
    // Two entries for one command: the first has no scope of its own, the second is tied to scope
    // 6.
    c.allowed["plugin:opener|open_url"] = {EntryData{}, {6}};
    // The upper bound is the highest id given to an HTTP command above; a further scoped command
    // there needs an id of its own, since 6 is taken by open_url.
    for (std::uint64_t id = 1; id <= 5; ++id) c.command_scopes[id] = urls({"http://*:*", "https://*:*"});
    c.command_scopes[6] = urls({"shareddocuments://*"});

    // The documents folder's Ombrix folder and everything below it.
    c.global_scopes["fs"].allow = {{{"path", "$DOCUMENT/Ombrix"}}, {{"path", "$DOCUMENT/Ombrix/**"}}};
    c.global_scopes["opener"] = urls({"mailto:*", "tel:*", "http://*", "https://*"});
    return c;
}

}  // namespace

// The local static makes simultaneous first callers wait for a single build; if that build throws,
// the next call tries again.
const CapabilityData& capability() {
    // Never destroyed: ending the process needs no work on it.
    static const CapabilityData& data = *new CapabilityData(build_capability());
    return data;
}

}  // namespace ombrix::context
