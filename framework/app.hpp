#pragma once
// The application: builder, event loop, windows with their web views, plugins, events and the access
// check. Every function here runs on the main thread unless it says otherwise; the handles of
// handles.hpp are the thread-safe way in from elsewhere. No GTK type appears in this header.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/acl.hpp"
#include "framework/assets.hpp"
#include "framework/handles.hpp"
#include "framework/invoke.hpp"
#include "framework/state.hpp"
#include "framework/window_config.hpp"

namespace ombrix::framework {

class App;
class Window;

struct WindowEvent {
    enum class Kind { Focused, Destroyed, DragDrop };
    Kind kind;
    bool focused = false;             // Focused: gained (true) or lost
    std::vector<std::string> paths;   // DragDrop: the dropped files
    double x = 0, y = 0;              // DragDrop: where, in physical pixels of the window
};

struct RunEvent {
    enum class Kind { Ready, Exit };
    Kind kind;
    int code = 0;
};

// A plugin command call: the call itself, where it came from and the scopes the access check granted.
struct PluginCall {
    CommandCall call;
    App& app;
    Window& window;
    GrantedScopes scopes;
};
using PluginCommand = std::function<void(PluginCall&)>;

struct Plugin {
    std::string key;
    std::map<std::string, PluginCommand, std::less<>> commands;
    std::string page_script;  // runs in the app's pages after the global interface
    std::function<Status(App&)> setup;
    // Asked before every navigation and new-window request; answer false to refuse it.
    std::function<bool(Window&, const std::string& url)> on_navigation;
    // Runs for every window once its GTK window and web view exist, before its page loads and before
    // it is shown, so a plugin can watch the window or handle its web view's signals.
    std::function<void(Window&)> on_window_created;
};

// An image for windows: width × height pixels, rows top to bottom, each pixel red, green, blue, alpha.
struct WindowIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// The application's identity, as the package information gives it.
struct AppInfo {
    std::string name = "Ombrix Divude";
    std::string version = "0.0.0";
    std::string identifier = "studio.ombrix";
};

using WindowEventHandler = std::function<void(Window&, const WindowEvent&)>;
using RunEventHandler = std::function<void(App&, const RunEvent&)>;
using NavigationHook = std::function<bool(Window&, const std::string& url)>;
using SetupHook = std::function<Status(App&)>;
using HostListener = std::function<void(const nlohmann::json& payload)>;

class AppBuilder {
public:
    AppBuilder();
    ~AppBuilder();
    AppBuilder(AppBuilder&&) noexcept;

    AppBuilder& info(AppInfo info);
    AppBuilder& plugin(Plugin plugin);
    template <class T, class... Args>
    AppBuilder& manage(Args&&... args) {
        states().manage<T>(std::forward<Args>(args)...);
        return *this;
    }
    // Appends one line to the script every page of the app receives before its own scripts.
    AppBuilder& page_line(std::string line);
    // A global interface script: it attaches to `window.__OMBRIX__` before the object is frozen. They
    // run in the order given, after the global object is made and before any other page script.
    AppBuilder& page_interface(std::string script);
    AppBuilder& on_window_event(WindowEventHandler handler);
    AppBuilder& command_handler(CommandHandler handler);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_navigation(NavigationHook hook);
    AppBuilder& capability(ResolvedCapability capability);
    AppBuilder& assets(std::shared_ptr<AssetSource> assets);
    AppBuilder& windows(std::vector<WindowConfig> windows);
    // Where pages keep their storage; none keeps it in memory for the run. By default it is the
    // "webview" folder in the application's local data folder.
    AppBuilder& website_data(std::optional<std::filesystem::path> folder);
    // The folder of the web process extension that carries raw bytes between the page and the host as
    // memory files; none leaves the page to its other transports. By default it is the one installed
    // beside the program.
    AppBuilder& web_extensions(std::optional<std::filesystem::path> folder);
    // The icon of every window of the application; an icon whose pixels do not match its size is
    // ignored, and the windows keep the toolkit's default.
    AppBuilder& default_icon(WindowIcon icon);

    // Opens the display, sets up the plugins, creates the windows marked for creation and runs the
    // setup hook. Fails with the text of what went wrong.
    Result<std::unique_ptr<App>> build();

private:
    StateRegistry& states();
    friend class App;
    struct Parts;
    std::unique_ptr<Parts> m_parts;
};

class App : public AppHandle {
public:
    ~App() override;

    // Runs the event loop until the application exits (the last window closed, or exit(), which closes
    // every window first); then the callback sees Exit and the exit code is returned.
    int run(RunEventHandler on_event = {});

    // From now on each of these signals closes every window and so ends the event loop, as the user
    // closing the last window does, with the exit code 128 + signal: the window events and what runs at
    // exit run. The signal is taken on the event loop, not in a signal handler. After the first, a
    // further one ends the process at once, also while that work runs, but only once the work has had
    // its time (later_signals.hpp): one that comes sooner takes effect then. A signal the process
    // ignores (a program started under nohup) stays ignored. Main thread.
    void end_on_signals(std::initializer_list<int> signals);

    // Creates a window from a record; fails when the label is taken or the page URL is unusable.
    Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);
    std::shared_ptr<Window> find_window(std::string_view label) const;
    std::vector<std::shared_ptr<Window>> windows() const;

    const AppInfo& info() const;
    const std::vector<WindowConfig>& window_configs() const;
    StateRegistry& states();
    const ResolvedCapability& capability() const;

    // Host-side listeners; answer an id for unlisten. Any thread.
    std::uint64_t listen(std::string event, HostListener listener);
    void unlisten(std::uint64_t id);

    // AppHandle (any thread).
    void emit(std::string event, nlohmann::json payload) override;
    void emit_json_text(std::string event, std::string json_text) override;
    void emit_to(std::string label, std::string event, nlohmann::json payload) override;
    std::shared_ptr<WindowHandle> window(std::string_view label) override;
    std::vector<std::string> window_labels() override;
    void allow_asset_file(const std::filesystem::path& path) override;
    void exit(int code) override;

    // The loopback port of the side channel for large raw answers, or 0 when it is off.
    std::uint16_t ticket_port() const;

    struct Impl;
    Impl& impl() { return *m_impl; }

private:
    friend class AppBuilder;
    App();
    std::unique_ptr<Impl> m_impl;
};

class Window : public WindowHandle, public std::enable_shared_from_this<Window> {
public:
    ~Window() override;
    const std::string& label() const override;
    bool is_open() const override;

    // WindowHandle: any thread.
    void show() override;
    void hide() override;
    void set_focus() override;
    void unminimize() override;
    void maximize() override;
    void close() override;
    void emit(std::string event, nlohmann::json payload) override;

    // Main thread only.
    App& app() const;
    std::string url() const;
    // True while the web view is loading a page.
    bool loading() const;
    void navigate(const std::string& url);
    // Runs the body of an async JavaScript function in the page and hands its result (as JSON) to
    // done; promises are awaited.
    void run_js(const std::string& body, std::function<void(Result<nlohmann::json>)> done);

    struct Native;
    Native& native() { return *m_native; }

private:
    friend class App;
    Window();
    std::unique_ptr<Native> m_native;
};

}  // namespace ombrix::framework
