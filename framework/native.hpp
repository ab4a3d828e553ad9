#pragma once
// The GTK and WebKitGTK side of the application and its windows. Only framework sources include this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/main_thread.hpp"
#include "framework/app.hpp"
#include "framework/page_files.hpp"
#include "framework/side_channel.hpp"
#include "framework/web_extension/key.hpp"

namespace ombrix::framework {

// The main-thread queue on the GLib main loop: one idle source drains it in posting order.
class GtkMainThread : public MainThread {
public:
    // Installs the queue (again) and opens it for work.
    static GtkMainThread& install();
    void post(std::move_only_function<void()> fn) override;
    bool is_current() const override { return std::this_thread::get_id() == m_thread; }
    // The loop has ended: work still queued, and work posted from now on, is dropped unrun, which
    // ends the waits of post_and_wait callers at once. Called on the main thread.
    void close();

private:
    GtkMainThread() : m_thread(std::this_thread::get_id()) {}
    static gboolean drain(gpointer self);
    std::thread::id m_thread;
    std::mutex m_mutex;
    std::deque<std::move_only_function<void()>> m_queue;
    bool m_scheduled = false;
    bool m_closed = false;
};

// The channels of one web view. A send is written into its page form on the sender's thread (JSON
// text, Base64, or side-channel tickets for large bytes), numbered on its channel, counted against its
// channel's credit and queued; the main thread hands everything queued to the page in one script, which
// runs only in a document of the app and says whether it did. A script that ran in no document of the
// app (the view was leaving it, or coming back to it from the back/forward cache) goes again, with those
// sent after it that were not taken either and in front of what was queued since, once the view shows
// the app's document. The page
// acknowledges what its callbacks have taken (taken()), which makes room again, and ends a channel
// whose messages do not follow each other by their numbers. After the view is gone, or once its page
// has been replaced by another document, the channels of before have ended.
class ViewChannels : public ChannelSink, public std::enable_shared_from_this<ViewChannels> {
public:
    ViewChannels(std::weak_ptr<Window> window, std::weak_ptr<SideChannel> side)
        : m_window(std::move(window)), m_side(std::move(side)) {}
    bool send(std::uint32_t channel_id, ChannelMessage message) override;
    bool send(std::uint32_t channel_id, ChannelMessage message, const std::shared_ptr<ChannelFlow>& flow) override;
    std::shared_ptr<ChannelFlow> flow(std::uint32_t channel_id) override;
    // Whom the side-channel tickets of this page's channels and answers are for.
    SideChannel::Owner owner(std::uint32_t channel_id = 0) const { return {m_owner, channel_id}; }

    // The page has taken `bytes` of the channel's messages. Any thread.
    void taken(std::uint32_t channel_id, std::uint64_t bytes);
    // The page could not take a message of the channel: the channel ends. Any thread.
    void failed(std::uint32_t channel_id);
    // The view committed a document, of the app (`app`) or another. A document of the app takes what
    // waited for one, and is asked after every open channel, so that it ends those that are not its
    // own (a document restored from the back/forward cache keeps its channels). Main thread.
    void committed(bool app);
    // The view is gone: every channel ends.
    void close();
    // Hands what is queued to the view's page, when it shows the app's document and the script before
    // has been taken. Main thread.
    void deliver();
    // Ends the channels whose senders have waited the take limit for a page that took nothing, and
    // tells the page; answers false once the view is gone. Main thread.
    bool end_stalled();
    // The page's word on a script on its way: whether a document of the app took it. Main thread.
    void delivered(std::uint64_t serial, bool taken);

private:
    struct Entry {
        std::weak_ptr<ChannelFlow> flow;
        // Messages numbered on the channel so far: the page checks that each follows the one before.
        std::uint64_t sent = 0;
    };
    std::shared_ptr<ChannelFlow> find(std::uint32_t channel_id);
    void retry_later();
    static std::uint64_t next_owner();

    std::weak_ptr<Window> m_window;
    std::weak_ptr<SideChannel> m_side;
    const std::uint64_t m_owner = next_owner();
    std::mutex m_mutex;
    bool m_open = true;
    std::unordered_map<std::uint32_t, Entry> m_flows;
    // What waits for the main thread: the start of one script and its messages, comma-separated.
    std::string m_batch;
    bool m_scheduled = false;
    // A script on its way to the page, and the page's word on it once it came.
    struct Sent {
        std::uint64_t serial;
        std::string script;
        std::optional<bool> taken;
    };
    // Main thread only: whether the view's committed document is the app's; whether some script was
    // not taken, so that nothing goes until it goes again; the scripts on their way, in the order sent;
    // the messages of those not taken, comma-separated, until every script on its way has been answered
    // for; whether a retry is due, and after what pause in milliseconds (0 while scripts are taken).
    bool m_app_shown = false;
    bool m_not_taken = false;
    std::deque<Sent> m_sent;
    std::uint64_t m_next_serial = 1;
    std::string m_again;
    bool m_retry_due = false;
    unsigned m_retry_pause = 0;
};

struct Window::Native {
    App* app = nullptr;
    WindowConfig config;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::atomic<bool> open{true};
    std::shared_ptr<ViewChannels> channels;
    // The memory files on their way to the page's web process; a page loaded again after its web
    // process ended has its own.
    std::shared_ptr<PageFiles> files = std::make_shared<PageFiles>();
    // Counts the web processes of the window's page that ended; what was sent to the page of an earlier
    // count reaches no page.
    std::atomic<std::uint64_t> page_life{0};
    // The calls of the document the view shows that may still be running; main thread only. When the
    // document leaves, those not answered by then are settled (App::Impl::settle_calls).
    std::vector<std::weak_ptr<Responder>> calls;
    std::size_t calls_swept = 0;
    // The address the window's page was first loaded from.
    std::string page_url;
    // When the page was last loaded again after its web process ended, and whether it waits to be.
    std::optional<std::chrono::steady_clock::time_point> last_reload;
    bool reload_waits = false;
    // A drop of files that waits for its list of files: where and in which drag it happened.
    struct PendingDrop {
        GdkDragContext* context;
        int x, y;
    };
    std::optional<PendingDrop> pending_drop;
};

struct PageListener {
    std::uint64_t id;
    std::string event;
    std::string window_label;        // the listening page's window
    std::string target;              // empty: any target
    std::uint64_t handler;
};

struct HostListenerEntry {
    std::uint64_t id;
    std::string event;
    HostListener listener;
};

struct App::Impl {
    App* self = nullptr;
    AppInfo info;
    std::vector<WindowConfig> configs;
    std::map<std::string, Plugin, std::less<>> plugins;
    std::vector<std::string> plugin_order;
    std::string page_lines;
    std::vector<std::string> page_interfaces;
    std::optional<WindowIcon> default_icon;
    WindowEventHandler on_window_event;
    CommandHandler command_handler;
    SetupHook setup;
    NavigationHook on_navigation;
    ResolvedCapability capability;
    std::shared_ptr<AssetSource> assets;
    StateRegistry states;
    bool default_website_data = true;
    std::optional<std::filesystem::path> website_data;

    std::string invoke_key;
    WebKitWebContext* context = nullptr;
    WebKitWebContext* incognito_context = nullptr;  // created for the first incognito window
    JSCContext* jsc = nullptr;
    GMainLoop* loop = nullptr;
    int exit_code = 0;
    bool exiting = false;
    // The event-loop sources of the signals that end the application, by signal.
    std::vector<std::pair<int, guint>> signal_sources;
    // Set once run() has left the event loop: work posted to the main thread would never run.
    std::atomic<bool> loop_ended{false};

    mutable std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;

    // Files admitted to the asset scheme, kept in their resolved form (links followed, `.` and `..`
    // folded); a request is resolved the same way before it is looked up.
    std::mutex asset_mutex;
    std::set<std::string> asset_files;
    static std::string resolved_asset_path(const std::filesystem::path& path);

    std::mutex listeners_mutex;
    std::uint64_t next_listener = 1;
    std::vector<PageListener> page_listeners;
    std::vector<HostListenerEntry> host_listeners;

    std::shared_ptr<SideChannel> side_channel;
    // Raw answers and channel frames from this size on take the side channel.
    static constexpr std::size_t kSideThreshold = 512 * 1024;
    static constexpr std::size_t kSidePart = 256 * 1024;
    static constexpr std::size_t kSideParts = 32;

    std::shared_ptr<Window> window_of(WebKitWebView* view) const;
    // Whether the window's page may make this call: its invoke key, its origin and the capability. Every
    // transport asks before it reads anything of the call's body.
    Result<GrantedScopes> admit(Window& window, std::string_view name, bool key_ok) const;
    // Hands an admitted call to its plugin or to the program's command handler.
    void dispatch(Window& window, std::string name, Payload payload, Headers headers, GrantedScopes granted,
                  std::shared_ptr<Responder> responder);
    // `payload_text`, when given, is the payload as written, which pages receive unchanged.
    void deliver_event(const std::string& event, const nlohmann::json& payload, const std::string* target,
                       const std::string* payload_text = nullptr);
    void window_destroyed(Window& window);
    // The document the window showed has left it (another committed, the window closed or its web
    // process ended): its calls still unanswered are settled with kPageLeftText. Main thread.
    void settle_calls(Window& window);
    // The window's web process ended (`reason` says how): the page is loaded again. Main thread.
    void page_ended(Window& window, std::string_view reason);
    // Ends the event loop, or keeps it from starting, with the exit code. Main thread.
    void end_loop(int code);
    // Closes every open window, then ends the loop with the code.
    void close_windows_and_end(int code);
    // Removes the signals' sources and puts back their default action, also after a first signal.
    void release_signals();
    bool navigation_allowed(Window& window, const std::string& url);
    // The page-side form of a raw answer or frame: base64 for small ones, tickets for large ones.
    // `owner`: whom its tickets are for, so that they are revoked when the page or channel ends.
    nlohmann::json raw_message(Bytes bytes, SideChannel::Owner owner) {
        return raw_message(side_channel.get(), std::move(bytes), owner);
    }
    // The same, as JSON text. Any thread.
    static nlohmann::json raw_message(SideChannel* side, Bytes bytes, SideChannel::Owner owner);
    static std::string raw_message_text(SideChannel* side, Bytes bytes, SideChannel::Owner owner);
    // An answer as the message transports carry it: {"kind", "value"} as JSON text.
    std::string message_text(Answer answer, SideChannel::Owner owner);
    // A raw answer in a memory file as bytes, for the transports that carry no files.
    static Answer file_as_bytes(Answer answer);

    // The folder of the web process extension; none leaves pages to the other transports.
    bool default_web_extensions = true;
    std::optional<std::filesystem::path> web_extensions;
};

// An answer's value as JSON text for the page, and whether the page receives it as a result ("json")
// or an error ("error"). Never throws: a result holding text that isn't UTF-8 becomes an error that
// names the text; an error's texts are shown with their invalid bytes escaped (utf8::shown).
struct AnswerText {
    const char* kind;
    std::string value;
};
AnswerText answer_text(Answer answer);  // for the kinds Json, Error and JsonText
// A value as compact JSON text for a page (an event's payload, a channel's message); texts that
// aren't UTF-8 go in their shown form. Never throws.
std::string page_json(const nlohmann::json& value);
// JSON text written elsewhere, made UTF-8 for a page: invalid bytes replaced by U+FFFD.
std::string page_json_text(std::string text);

// True for URLs of the application's own origin.
bool is_app_url(std::string_view url);
// The headers of a call as the message transports pass them, an object of texts; names in lower case.
Headers headers_of(const nlohmann::json& object);

// Registers the app and asset schemes on a context of the application.
void register_schemes(App::Impl& app, WebKitWebContext* context);
// Builds the web view of a window: scripts, handlers, policies.
WebKitWebView* create_web_view(App::Impl& app, Window& window);
// Hands the web process extension's folder and the invoke key to each web process the context starts.
void connect_web_extensions(App::Impl& app, WebKitWebContext* context);
// The folder of the web process extension beside the program, if it is there.
std::optional<std::filesystem::path> default_web_extensions();
// A raw body that came as a sealed memory file, copied into bytes of this process. A file that isn't
// sealed, or can't be read, fails; one larger than `limit` fails with body_too_large_text() before any
// memory is reserved for it.
Result<Bytes> take_body(UniqueFd file, std::uint64_t limit);
// Serves the calls that the web view's page makes through the web process extension.
void connect_pipe(WebKitWebView* view, Window& window);
// Runs a script in the page without waiting for a result; skipped unless the page is the app's own.
void eval_in_app_page(Window& window, const std::string& script);

}  // namespace ombrix::framework
