#pragma once
// The framework plugins built on the GTK-free logic of the folders beside this one: fs,
// persisted-scope, http, opener, deep-link, single-instance, window-state, dialog and
// clipboard-manager. One
// HostPlugins object is shared by them, so the scope that fs uses is the one persisted-scope keeps
// and check_path_access reads, and the deep-link pass of a second launch runs before the program's
// own callback; and the paths chosen in dialogs are granted to that same scope.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/acl.hpp"
#include "framework/app.hpp"
#include "framework/invoke.hpp"
#include "framework/plugins/deep_link/deep_link.hpp"
#include "framework/plugins/fs/fs.hpp"
#include "framework/plugins/host/window_tracker.hpp"
#include "framework/plugins/http/http.hpp"
#include "framework/plugins/single_instance/single_instance.hpp"
#include "framework/plugins/window_state/window_state.hpp"

namespace ombrix::plugins {

class HostPlugins : public std::enable_shared_from_this<HostPlugins> {
public:
    struct Options {
        // This process's launch: arguments with the program path first, and the working folder.
        single_instance::Launch launch;
        // Where the single-instance lock and socket live; the private runtime folder when empty.
        std::filesystem::path runtime_folder;
        // The deep-link plugin's entry of the plugin configuration.
        std::vector<std::string> deep_link_schemes;
        window_state::Config window_state;
        // Where persisted grants are kept; the file in the app data folder when empty.
        std::filesystem::path persisted_scope_file;
        // Where window states are kept; the config's file name in the app config folder when empty.
        std::filesystem::path window_state_file;
    };
    using SecondInstance = std::function<void(framework::App&, std::vector<std::string> args, std::string cwd)>;

    static std::shared_ptr<HostPlugins> create(Options options);
    // Cancels open requests and waits for the blocking work still running.
    ~HostPlugins();

    framework::Plugin single_instance(SecondInstance on_second_instance);
    framework::Plugin window_state();
    framework::Plugin fs();
    framework::Plugin persisted_scope();
    framework::Plugin http();
    framework::Plugin opener();
    framework::Plugin deep_link();
    // `message`, `open` and `save` as GTK dialogs modal to the calling window; the web views' own
    // alert and confirm become the same native dialogs.
    framework::Plugin dialog();
    // `write_text` through the GTK clipboard.
    framework::Plugin clipboard_manager();
    // `close` of the page's resource ids: the calling window's resource-table entries, the files fs
    // opened and the requests http holds.
    framework::Plugin resources();
    // The one source of resource ids, for the windows' resource tables.
    const SharedResourceIds& resource_ids() const { return m_ids; }

    // Gives up the single-instance lock and socket, so that a restarted program does not hand its
    // launch back to this process. Main thread.
    void release_single_instance() { m_instance.reset(); }

    // The file-system scope: the global `fs` scope of the capability and the grants. Set up with fs.
    fs::FsScope* fs_scope() { return m_fs_scope ? &*m_fs_scope : nullptr; }
    // Fails like check_path_access when fs was never set up, since then no scope admits anything.
    Status check_path_access(std::string_view path);
    deep_link::DeepLinks& deep_links() { return m_links; }
    const window_state::Config& window_state_config() const { return m_options.window_state; }

    // The window-state plugin's operations, on the main thread once window_state() was set up.
    // Applies what is saved under the window's state key, as far as the flags ask.
    Status restore_state(framework::Window& window, std::uint32_t flags);
    // Records every watched window under its state key and writes the file.
    Status save_window_state(std::uint32_t flags);

    // The command bodies, apart from the framework's plugin call so that they run without a window.
    // Blocking work goes to the plugins' own pool and answers from there.
    void fs_command(std::string_view command, framework::CommandCall call);
    void http_command(std::string_view command, framework::CommandCall call, const framework::GrantedScopes& scopes);
    void opener_command(std::string_view command, framework::CommandCall call, const framework::GrantedScopes& scopes);
    void deep_link_command(std::string_view command, const framework::CommandCall& call);
    void close_resource(const framework::CommandCall& call);

    // Builds the fs scope from scope entries; fs's setup does this from the capability's global scope.
    Status set_fs_scope(const framework::Scope* global);

private:
    explicit HostPlugins(Options options);
    template <class F>
    void run_blocking(framework::CommandCall call, F body);

    Options m_options;
    std::optional<fs::FsScope> m_fs_scope;
    SharedResourceIds m_ids = std::make_shared<ResourceIds>();
    fs::OpenFiles m_files{m_ids};
    deep_link::DeepLinks m_links;
    bool m_deep_link_registered = false;
    std::unique_ptr<single_instance::SingleInstance> m_instance;
    std::shared_ptr<window_state::WindowTracker> m_windows;
    // Declared last: destroyed first, after the requests were cancelled, so no job outlives the rest.
    struct Workers;
    std::unique_ptr<http::HttpClient> m_http;
    std::unique_ptr<Workers> m_workers;
};

}  // namespace ombrix::plugins
