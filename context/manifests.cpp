/*
 * Builds the table of plugin permissions and turns one qualified permission name into the grants
 * and denials behind it. build_manifests() fills one entry per plugin key, mostly by deriving an
 * allow and a deny permission from each command name, and manifests() shares the table read-only.
 * Sets refer to their members by text and nothing checks them while the table is built, so a
 * misspelt member shows up only as a failed lookup when expand_into() reaches it. That walk starts
 * in expand_permission(), follows sets across manifests and collects the permissions it ends at,
 * their commands written by command_key().
 */
#include "context/manifests.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

namespace ombrix::context {

namespace {

using Names = std::initializer_list<std::string_view>;

// Only identifiers are hyphenated: `read_text_file` gives `allow-read-text-file`, while the
// permission still lists `read_text_file`, the spelling that goes into the command key.
std::string hyphenated(std::string_view command) {
    std::string id(command);
    std::replace(id.begin(), id.end(), '_', '-');
    return id;
}

// A string_view converts to std::string only explicitly, so the strings are built through the
// iterator-range constructor, which constructs each element and leaves the result independent of
// the views.
std::vector<std::string> strings(Names names) { return {names.begin(), names.end()}; }

std::vector<nlohmann::json> path_entries(std::initializer_list<std::string> patterns) {
    std::vector<nlohmann::json> entries;
    // The doubled braces make an object with the key `path`; a single pair would make a
    // two-element array instead.
    for (const auto& p : patterns) entries.push_back({{"path", p}});
    return entries;
}

// Every command of a manifest gets `allow-<command>` and `deny-<command>`, each naming that one
// command; the identifier writes the command's underscores as hyphens.
Manifest with_command_pairs(Names commands, Names default_members) {
    Manifest m;
    // The default set has its own field and is not in `sets`, which is why expand_into() tests for
    // the name `default` before it searches that map.
    m.default_set = {"default", "", strings(default_members)};
    for (auto command : commands) {
        // Lists real commands only; permissions added by hand later, such as `allow-ask` in the
        // dialog manifest, do not extend it.
        m.commands.emplace_back(command);
        auto allow = "allow-" + hyphenated(command);
        auto deny = "deny-" + hyphenated(command);
        m.permissions[allow] = Permission{.identifier = allow, .allow_commands = {std::string(command)}};
        m.permissions[deny] = Permission{.identifier = deny, .deny_commands = {std::string(command)}};
    }
    return m;
}

// The key is read from `p.identifier` before the assignment moves the contents out, because
// std::move by itself is only a cast. An entry with the same identifier is replaced.
void add_permission(Manifest& m, Permission p) { m.permissions[p.identifier] = std::move(p); }
void add_set(Manifest& m, std::string id, Names members) { m.sets[id] = {id, "", strings(members)}; }

// The base directory variables that file-system scopes start with, by their folder word.
constexpr std::array<std::string_view, 24> kFolderWords = {
    "appcache", "appconfig", "appdata", "applocaldata", "applog", "audio",    "cache",    "config",
    "data",     "desktop",   "document", "download",    "exe",    "font",     "home",     "localdata",
    "log",      "picture",   "public",  "resource",     "runtime", "temp",    "template", "video"};
// The five application folders that the word `app` stands for, in their stored order.
constexpr std::array<std::string_view, 5> kAppFolders = {"APPCONFIG", "APPDATA", "APPLOCALDATA", "APPCACHE",
                                                         "APPLOG"};

// Shifts each character by the distance from `a` to `A`, so the word must consist of lowercase
// ASCII letters: `home` gives `$HOME`, while a digit or hyphen would turn into some unrelated
// character.
std::string variable(std::string_view word) {
    std::string v = "$";
    for (char c : word) v += static_cast<char>(c - 'a' + 'A');
    return v;
}

Permission scope_permission(std::string id, const std::vector<std::string>& folders, std::string_view tail) {
    std::vector<nlohmann::json> allow;
    for (const auto& folder : folders) {
        allow.push_back({{"path", folder}});
        if (!tail.empty()) allow.push_back({{"path", folder + std::string(tail)}});
    }
    return Permission{.identifier = std::move(id), .allow_scope = std::move(allow)};
}

// Starts from the command pairs, then widens two of them, adds hand-written groups and generates
// the folder scopes. `fs:default` on Linux expands to 10 permissions: `allow-mkdir` and
// `scope-app-index` from its first member, six allow permissions and `scope-app-recursive` from
// the second, and the Linux web view denial from the third.
Manifest fs_manifest() {
    Manifest m = with_command_pairs(
        {"copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read", "read_dir",
         "read_file", "read_text_file", "read_text_file_lines", "read_text_file_lines_next", "remove", "rename",
         "seek", "size", "start_accessing_security_scoped_resource", "stat",
         "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write", "write_file",
         "write_text_file"},
        {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
    // Two allow permissions grant the commands that belong with theirs.
    m.permissions["allow-read-text-file-lines"].allow_commands = {"read_text_file_lines", "read_text_file_lines_next"};
    // The assignment replaces the whole list, so `write_file` has to be repeated.
    // `deny-write-file` still names `write_file` alone; `open` and `write` have deny permissions
    // of their own.
    m.permissions["allow-write-file"].allow_commands = {"write_file", "open", "write"};

    // Holds its commands directly, unlike `write-all` further down, which is a set of allow
    // permissions. A new reading command therefore has to be added to this list by hand.
    add_permission(m, {.identifier = "read-all",
                       .allow_commands = strings({"read_dir", "read_file", "read", "open", "read_text_file",
                                                  "read_text_file_lines", "read_text_file_lines_next", "seek", "stat",
                                                  "lstat", "fstat", "exists", "watch", "unwatch"})});
    add_permission(m, {.identifier = "read-dirs", .allow_commands = strings({"read_dir", "stat", "lstat", "fstat", "exists"})});
    // The commands of `read-all` without `read_dir`, `watch` and `unwatch`.
    add_permission(m, {.identifier = "read-files",
                       .allow_commands = strings({"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                                                  "read_text_file_lines_next", "seek", "stat", "lstat", "fstat",
                                                  "exists"})});
    // The commands of `read-dirs` plus `size`; the `-meta` sets below combine it with a folder
    // scope.
    add_permission(m, {.identifier = "read-meta",
                       .allow_commands = strings({"read_dir", "stat", "lstat", "fstat", "exists", "size"})});
    // Names neither commands nor scope entries: the name resolves, and the expansion gets an entry
    // whose lists are all empty.
    add_permission(m, {.identifier = "scope"});
    // The web view's own data in the local application folder stays out of reach of pages.
    add_permission(m, {.identifier = "deny-webview-data-linux",
                       .deny_scope = path_entries({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",
                                                   "$APPLOCALDATA/hsts-storage.sqlite",
                                                   "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**",
                                                   "$APPLOCALDATA/databases/**", "$APPLOCALDATA/localstorage/**",
                                                   "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"}),
                       .platforms = std::vector{Platform::Linux}});
    // Both platform variants are in the table whatever the platform; expand_into() drops the one
    // that does not fit, so `deny-default` can name both and still give a single denial on either.
    add_permission(m, {.identifier = "deny-webview-data-windows",
                       .deny_scope = path_entries({"$APPLOCALDATA/EBWebView/**"}),
                       .platforms = std::vector{Platform::Windows}});

    // Per folder word: the folder alone, the folder and what is directly in it, the whole tree.
    std::vector<std::pair<std::string, std::vector<std::string>>> words;
    std::vector<std::string> app_folders;
    // These names are stored in capitals already and only need the `$`; variable() expects
    // lowercase input and would garble them.
    for (auto f : kAppFolders) app_folders.push_back("$" + std::string(f));
    // `app` is the one word that stands for several folders: its recursive scope has 10 entries,
    // two for each of the five folders, where the one for `home` has two.
    words.emplace_back("app", app_folders);
    for (auto w : kFolderWords) words.emplace_back(std::string(w), std::vector{variable(w)});
    // There are 25 words, `app` and the 24 of kFolderWords, and each gives three scope permissions
    // and six sets, so 75 and 150 in all.
    for (const auto& [word, folders] : words) {
        add_permission(m, scope_permission("scope-" + word, folders, "/*"));
        add_permission(m, scope_permission("scope-" + word + "-index", folders, ""));
        add_permission(m, scope_permission("scope-" + word + "-recursive", folders, "/**"));
        // Pairs what may be done with where: `allow-home-read-recursive` holds `read-all` and
        // `scope-home-recursive`. The plain `-meta` set takes the `-index` scope, the folder
        // alone, while plain `-read` and `-write` take the scope that also lists what is directly
        // in it.
        auto set = [&](std::string suffix, std::string grant, std::string scope) {
            auto id = "allow-" + word + suffix;
            m.sets[id] = {id, "", {std::move(grant), std::move(scope)}};
        };
        set("-meta", "read-meta", "scope-" + word + "-index");
        set("-meta-recursive", "read-meta", "scope-" + word + "-recursive");
        set("-read", "read-all", "scope-" + word);
        set("-read-recursive", "read-all", "scope-" + word + "-recursive");
        set("-write", "write-all", "scope-" + word);
        set("-write-recursive", "write-all", "scope-" + word + "-recursive");
    }
    // With the `-index` scope the paths listed are the five application folders themselves,
    // without entries for anything below them.
    add_set(m, "create-app-specific-dirs", {"allow-mkdir", "scope-app-index"});
    add_set(m, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
    add_set(m, "read-app-specific-dirs-recursive",
            {"allow-read-dir", "allow-read-file", "allow-read-text-file", "allow-read-text-file-lines",
             "allow-read-text-file-lines-next", "allow-exists", "scope-app-recursive"});
    // The folder sets made in the loop above already name `write-all`. That works because members
    // are looked up at expansion, not here. Its members are allow permissions, so the extra
    // commands of `allow-write-file` come along.
    add_set(m, "write-all",
            {"allow-mkdir", "allow-create", "allow-copy-file", "allow-remove", "allow-rename", "allow-truncate",
             "allow-ftruncate", "allow-write", "allow-write-file", "allow-write-text-file"});
    // The members of `write-all` except `allow-mkdir`.
    add_set(m, "write-files",
            {"allow-create", "allow-copy-file", "allow-remove", "allow-rename", "allow-truncate", "allow-ftruncate",
             "allow-write", "allow-write-file", "allow-write-text-file"});
    return m;
}

// The order of the statements does not shape the table, as the map sorts by key, but the order
// inside a default list does matter: expansion returns permissions in that order. Adding a command
// to a first list creates its allow and deny pair and nothing more; it joins the default set only
// when its allow permission is listed there too.
ManifestTable build_manifests() {
    ManifestTable t;
    // An empty default set is valid: `clipboard-manager:default` expands successfully to no
    // permissions at all, so clipboard commands have to be granted by name.
    t["clipboard-manager"] = with_command_pairs(
        {"clear", "read_image", "read_text", "write_html", "write_image", "write_secret", "write_text"}, {});

    // This manifest has no commands of its own. Its members carry manifest keys, so `core:default`
    // expands through the default sets of nine other manifests; `core:path:default` is cut at its
    // last colon into `core:path` and `default`.
    t["core"] = with_command_pairs({}, {"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"});

    // Eight of the sixteen commands are in the default set; `exit`, `app_hide` and
    // `remove_data_store`, for example, have to be granted by name.
    t["core:app"] = with_command_pairs(
        {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
         "framework_version", "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
         "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "version"},
        {"allow-version", "allow-name", "allow-framework-version", "allow-identifier", "allow-bundle-type",
         "allow-register-listener", "allow-remove-listener", "allow-supports-multiple-windows"});

    t["core:event"] = with_command_pairs({"emit", "emit_to", "listen", "unlisten"},
                                         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"});

    t["core:image"] = with_command_pairs(
        {"from_bytes", "from_path", "new", "rgba", "size"},
        {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"});

    t["core:menu"] = with_command_pairs(
        {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
         "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
         "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
         "set_text", "text"},
        {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
         "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
         "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
         "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
         "allow-is-checked", "allow-set-checked", "allow-set-icon"});

    t["core:path"] = with_command_pairs(
        {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
        {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
         "allow-extname", "allow-basename", "allow-is-absolute"});

    t["core:resources"] = with_command_pairs({"close"}, {"allow-close"});

    t["core:tray"] = with_command_pairs(
        {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
         "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
        {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
         "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
         "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click"});

    // Four of the eighteen commands are in the default set; creating, closing, moving or resizing
    // a webview has to be granted by name.
    t["core:webview"] = with_command_pairs(
        {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
         "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
         "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
         "webview_hide", "webview_position", "webview_show", "webview_size"},
        {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size", "allow-internal-toggle-devtools"});

    // The default set leaves out `show`, `close`, `create` and all the `set_` commands, so a page
    // that is to change its window needs those permissions named one by one.
    // `internal_toggle_maximize` is included.
    t["core:window"] = with_command_pairs(
        {"activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
         "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
         "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
         "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
         "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
         "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top",
         "set_background_color", "set_badge_count", "set_badge_label", "set_closable", "set_content_protected",
         "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations",
         "set_effects", "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor",
         "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
         "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
         "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
         "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging",
         "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
        {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
         "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized", "allow-is-maximized",
         "allow-is-focused", "allow-is-decorated", "allow-is-resizable", "allow-is-maximizable",
         "allow-is-minimizable", "allow-is-closable", "allow-is-visible", "allow-is-enabled", "allow-title",
         "allow-current-monitor", "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
         "allow-cursor-position", "allow-theme", "allow-is-always-on-top", "allow-activity-name",
         "allow-scene-identifier", "allow-internal-toggle-maximize"});

    // `register`, `unregister` and `is_registered` stay outside the default set.
    t["deep-link"] = with_command_pairs({"get_current", "is_registered", "register", "unregister"},
                                        {"allow-get-current"});

    // The reference stays valid while more manifests are added, since inserting into a std::map
    // does not move its elements.
    auto& dialog = t["dialog"] = with_command_pairs({"message", "open", "save"},
                                                    {"allow-message", "allow-save", "allow-open"});
    // Asking and confirming are both message dialogs.
    for (auto id : {"ask", "confirm"}) {
        // The manifest has no `ask` or `confirm` command, so these names carry `message`.
        add_permission(dialog, {.identifier = std::string("allow-") + id, .allow_commands = {"message"}});
        // Denying one of these denies the message command as a whole: `deny-ask` and
        // `deny-message` both expand to the key `plugin:dialog|message`.
        add_permission(dialog, {.identifier = std::string("deny-") + id, .deny_commands = {"message"}});
    }

    t["fs"] = fs_manifest();

    t["http"] = with_command_pairs(
        {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
        {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body", "allow-fetch-cancel-body"});

    t["log"] = with_command_pairs({"log"}, {"allow-log"});

    t["mcp-bridge"] = with_command_pairs(
        {"capture_native_screenshot", "emit_event", "execute_command", "execute_js", "get_backend_state",
         "get_ipc_events", "get_window_info", "list_windows", "report_ipc_event", "request_script_injection",
         "script_result", "start_ipc_monitor", "stop_ipc_monitor"},
        {"allow-capture-native-screenshot", "allow-emit-event", "allow-execute-command", "allow-execute-js",
         "allow-get-backend-state", "allow-get-ipc-events", "allow-get-window-info", "allow-list-windows",
         "allow-report-ipc-event", "allow-request-script-injection", "allow-script-result",
         "allow-start-ipc-monitor", "allow-stop-ipc-monitor"});

    // `open_path` gets its pair but is not in the default set.
    auto& opener = t["opener"] = with_command_pairs({"open_path", "open_url", "reveal_item_in_dir"},
                                                    {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
    std::vector<nlohmann::json> urls;
    for (auto u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", u}});
    // Has a scope and no commands. In the default set it stands beside `allow-open-url`, and the
    // expansion returns the two as separate entries. The objects are keyed `url`, where the
    // file-system ones are keyed `path`.
    add_permission(opener, {.identifier = "allow-default-urls", .allow_scope = std::move(urls)});

    t["updater"] = with_command_pairs({"check", "download", "download_and_install", "install"},
                                      {"allow-check", "allow-download", "allow-install", "allow-download-and-install"});

    t["window-state"] = with_command_pairs({"filename", "restore_state", "save_window_state"},
                                           {"allow-filename", "allow-restore-state", "allow-save-window-state"});
    return t;
}

// Depth-first expansion of one name inside its manifest; `path` holds the sets being expanded, so a
// set that leads back to itself is caught instead of recursing without end.
Status expand_into(const ManifestTable& table, const std::string& manifest_key, std::string_view id,
                   Platform platform, std::set<std::string>& path, std::vector<ExpandedPermission>& out) {
    auto manifest = table.find(manifest_key);
    if (manifest == table.end()) return fail(fmt::format("permission {}:{} not found", manifest_key, id));
    const Manifest& m = manifest->second;

    const PermissionSet* set = nullptr;
    // Sets are searched before permissions, so a set that shared its identifier with a permission
    // of the same manifest would hide that permission.
    if (id == "default") set = &m.default_set;
    else if (auto s = m.sets.find(std::string(id)); s != m.sets.end()) set = &s->second;

    if (set) {
        // The manifest key keeps `core:default` and `core:path:default` apart; with the bare name
        // `default` the second would be taken for a loop.
        auto qualified = manifest_key + ":" + std::string(id);
        if (!path.insert(qualified).second) return fail(fmt::format("permission set {} leads back to itself", qualified));
        for (const auto& member : set->members) {
            // A member qualified with a manifest key names a permission of another manifest.
            if (auto colon = member.rfind(':'); colon != std::string::npos)
                TRY_STATUS(expand_into(table, member.substr(0, colon), std::string_view(member).substr(colon + 1),
                                       platform, path, out));
            else
                TRY_STATUS(expand_into(table, manifest_key, member, platform, path, out));
        }
        // Only the sets on the current branch may stay in `path`. Without this, a set reached
        // along two separate branches would be reported as a loop; with it, the set is expanded
        // both times and its permissions appear twice in `out`.
        path.erase(qualified);
        return {};
    }

    auto p = m.permissions.find(std::string(id));
    if (p == m.permissions.end()) return fail(fmt::format("permission {}:{} not found", manifest_key, id));
    const Permission& permission = p->second;
    // An absent list passes on every platform. A list without the requested platform ends in
    // success with nothing added, which keeps this case apart from an unknown name.
    if (permission.platforms && std::ranges::find(*permission.platforms, platform) == permission.platforms->end())
        return {};
    // Records the manifest in which the permission was found, which can differ from the one asked
    // for: expanding `core:default` gives entries with keys such as `core:path`.
    ExpandedPermission e{.manifest_key = manifest_key, .identifier = permission.identifier};
    for (const auto& c : permission.allow_commands) e.allow.push_back(command_key(manifest_key, c));
    for (const auto& c : permission.deny_commands) e.deny.push_back(command_key(manifest_key, c));
    // An absent scope turns into an empty list here, so the expanded form no longer tells the two
    // apart.
    if (permission.allow_scope) e.allow_scope = *permission.allow_scope;
    if (permission.deny_scope) e.deny_scope = *permission.deny_scope;
    out.push_back(std::move(e));
    return {};
}

}  // namespace

// The initialisation of a function-local static runs once even when several threads arrive
// together, and Packaged relies on that for its single build. The function is also a template
// argument of PackagedManifests, so its signature has to keep fitting `Make`.
const ManifestTable& manifests() {
    // Never destroyed: ending the process needs no work on it.
    static const ManifestTable& table = *new ManifestTable(build_manifests());
    return table;
}

// `core:window` with `show` gives `plugin:window|show`, and `fs` with `read_dir` gives
// `plugin:fs|read_dir`. The bare key `core` stays as it is, since it lacks the colon of the
// prefix.
std::string command_key(std::string_view manifest_key, std::string_view command) {
    std::string_view plugin = manifest_key;
    if (plugin.starts_with("core:")) plugin.remove_prefix(5);
    return fmt::format("plugin:{}|{}", plugin, command);
}

// Cutting at the last colon is needed because manifest keys may contain one: `core:window:default`
// must give `core:window` and `default`, not `core` and `window:default`. A name without a colon
// fails before any lookup.
Result<std::vector<ExpandedPermission>> expand_permission(const ManifestTable& table, std::string_view name,
                                                          Platform platform) {
    auto colon = name.rfind(':');
    if (colon == std::string_view::npos) return fail(fmt::format("permission {} names no manifest", name));
    std::vector<ExpandedPermission> out;
    std::set<std::string> path;
    TRY_STATUS(expand_into(table, std::string(name.substr(0, colon)), name.substr(colon + 1), platform, path, out));
    return out;
}

}  // namespace ombrix::context
