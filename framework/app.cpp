#include <glib-unix.h>
#include <signal.h>

#include <fmt/format.h>

#include "base/process/standard_streams.hpp"
#include "framework/later_signals.hpp"
#include "framework/native.hpp"
#include "framework/path.hpp"
#include "framework/plugins/plugins.hpp"

namespace ombrix::framework {

// ---- main thread -------------------------------------------------------------------------------

GtkMainThread& GtkMainThread::install() {
    static GtkMainThread* instance = new GtkMainThread();
    {
        std::lock_guard lock(instance->m_mutex);
        instance->m_closed = false;
    }
    set_main_thread(instance);
    return *instance;
}

void GtkMainThread::post(std::move_only_function<void()> fn) {
    std::unique_lock lock(m_mutex);
    if (m_closed) {
        // Dropped outside the lock: what the work owns may post again as it goes.
        lock.unlock();
        fn = nullptr;
        return;
    }
    m_queue.push_back(std::move(fn));
    if (!m_scheduled) {
        m_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkMainThread::drain, this, nullptr);
    }
}

void GtkMainThread::close() {
    std::deque<std::move_only_function<void()>> dropped;
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_queue);
    }
    dropped.clear();
}

gboolean GtkMainThread::drain(gpointer self) {
    auto* main = static_cast<GtkMainThread*>(self);
    std::deque<std::move_only_function<void()>> batch;
    {
        std::lock_guard lock(main->m_mutex);
        batch.swap(main->m_queue);
        main->m_scheduled = false;
    }
    for (auto& fn : batch) {
        // Text that isn't UTF-8 makes the JSON writer throw. Every writer on the way to a page catches
        // that itself; should one be missed, the one piece of work is lost, never the program, whose
        // loop an exception cannot cross.
        try {
            fn();
        } catch (const nlohmann::json::exception& error) {
            process::write_error_text(fmt::format("main thread: a piece of work failed: {}\n", error.what()));
        }
    }
    return G_SOURCE_REMOVE;
}

// ---- builder -----------------------------------------------------------------------------------

struct AppBuilder::Parts {
    std::unique_ptr<App::Impl> impl = std::make_unique<App::Impl>();
};

AppBuilder::AppBuilder() : m_parts(std::make_unique<Parts>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::info(AppInfo info) { m_parts->impl->info = std::move(info); return *this; }

AppBuilder& AppBuilder::plugin(Plugin plugin) {
    auto& impl = *m_parts->impl;
    if (!impl.plugins.contains(plugin.key)) impl.plugin_order.push_back(plugin.key);
    std::string key = plugin.key;
    impl.plugins.insert_or_assign(std::move(key), std::move(plugin));
    return *this;
}

AppBuilder& AppBuilder::page_line(std::string line) { m_parts->impl->page_lines += line; return *this; }
AppBuilder& AppBuilder::page_interface(std::string script) {
    m_parts->impl->page_interfaces.push_back(std::move(script));
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) { m_parts->impl->on_window_event = std::move(handler); return *this; }
AppBuilder& AppBuilder::command_handler(CommandHandler handler) { m_parts->impl->command_handler = std::move(handler); return *this; }
AppBuilder& AppBuilder::setup(SetupHook hook) { m_parts->impl->setup = std::move(hook); return *this; }
AppBuilder& AppBuilder::on_navigation(NavigationHook hook) { m_parts->impl->on_navigation = std::move(hook); return *this; }
AppBuilder& AppBuilder::capability(ResolvedCapability capability) { m_parts->impl->capability = std::move(capability); return *this; }
AppBuilder& AppBuilder::assets(std::shared_ptr<AssetSource> assets) { m_parts->impl->assets = std::move(assets); return *this; }
AppBuilder& AppBuilder::windows(std::vector<WindowConfig> windows) { m_parts->impl->configs = std::move(windows); return *this; }
AppBuilder& AppBuilder::default_icon(WindowIcon icon) {
    m_parts->impl->default_icon = std::move(icon);
    return *this;
}

AppBuilder& AppBuilder::website_data(std::optional<std::filesystem::path> folder) {
    m_parts->impl->default_website_data = false;
    m_parts->impl->website_data = std::move(folder);
    return *this;
}
AppBuilder& AppBuilder::web_extensions(std::optional<std::filesystem::path> folder) {
    m_parts->impl->default_web_extensions = false;
    m_parts->impl->web_extensions = std::move(folder);
    return *this;
}
StateRegistry& AppBuilder::states() { return m_parts->impl->states; }

Result<std::unique_ptr<App>> AppBuilder::build() {
    if (!gtk_init_check(nullptr, nullptr)) return fail("could not open the display");
    GtkMainThread::install();

    if (const auto& icon = m_parts->impl->default_icon;
        icon && icon->width > 0 && icon->height > 0 && icon->rgba.size() == std::size_t(icon->width) * icon->height * 4) {
        GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width),
                                                      int(icon->height), int(icon->width) * 4);
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
        g_bytes_unref(bytes);
    }

    auto app = std::unique_ptr<App>(new App());
    app->m_impl = std::move(m_parts->impl);
    m_parts->impl = std::make_unique<App::Impl>();
    auto& impl = *app->m_impl;
    impl.self = app.get();
    impl.invoke_key = TRY(random_token());
    if (!impl.assets) impl.assets = folder_assets("/nonexistent");

    // The framework's own plugins come first; a program plugin of the same key replaces none of them.
    for (auto& plugin : core_plugins())
        if (!impl.plugins.contains(plugin.key)) {
            impl.plugin_order.insert(impl.plugin_order.begin(), plugin.key);
            std::string key = plugin.key;
            impl.plugins.emplace(std::move(key), std::move(plugin));
        }

    // Each application gets its own web context, so its schemes and data never mix with another's.
    if (impl.default_website_data)
        impl.website_data = TRY(base_directory(BaseDirectory::AppLocalData, impl.info.identifier)) / "webview";
    WebKitWebsiteDataManager* data =
        impl.website_data ? WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                                     impl.website_data->c_str(), "base-cache-directory",
                                                                     (*impl.website_data / "cache").c_str(), nullptr))
                          : webkit_website_data_manager_new_ephemeral();
    if (impl.default_web_extensions) impl.web_extensions = default_web_extensions();
    impl.context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    impl.jsc = jsc_context_new();
    register_schemes(impl, impl.context);

    auto side = SideChannel::create("ombrix://localhost");
    if (side) impl.side_channel = std::move(*side);

    for (auto& key : impl.plugin_order)
        if (auto& plugin = impl.plugins.at(key); plugin.setup) TRY_STATUS(plugin.setup(*app));

    for (const auto& config : impl.configs)
        if (config.create) TRY(app->create_window(config));

    if (impl.setup) TRY_STATUS(impl.setup(*app));
    return app;
}

// ---- app ---------------------------------------------------------------------------------------

App::App() = default;

App::~App() {
    if (!m_impl) return;
    m_impl->release_signals();
    auto windows = this->windows();
    for (auto& window : windows)
        if (window->is_open()) gtk_widget_destroy(window->native().window);
    {
        std::lock_guard lock(m_impl->windows_mutex);
        m_impl->windows.clear();
    }
    m_impl->side_channel.reset();
    if (m_impl->jsc) g_object_unref(m_impl->jsc);
    if (m_impl->context) g_object_unref(m_impl->context);
    if (m_impl->incognito_context) g_object_unref(m_impl->incognito_context);
    if (m_impl->loop) g_main_loop_unref(m_impl->loop);
}

int App::run(RunEventHandler on_event) {
    assert_main_thread();
    if (on_event) on_event(*this, {RunEvent::Kind::Ready, 0});
    if (!m_impl->exiting) {
        m_impl->loop = g_main_loop_new(nullptr, FALSE);
        g_main_loop_run(m_impl->loop);
    }
    m_impl->loop_ended.store(true);
    // Nothing runs the queue any more: whoever waits on it learns so now, not never.
    GtkMainThread::install().close();
    if (on_event) on_event(*this, {RunEvent::Kind::Exit, m_impl->exit_code});
    return m_impl->exit_code;
}

void App::exit(int code) {
    post_to_main([impl = m_impl.get(), code] { impl->close_windows_and_end(code); });
}

void App::Impl::close_windows_and_end(int code) {
    // As when the user closes every window: each window's state is cleared while the work it started
    // can still be ended (the runtime is stopped only after the loop), and the last window ends the
    // loop. The code is set first, so that it is the loop's code; an application without windows ends
    // here.
    exit_code = code;
    for (const auto& window : self->windows())
        if (window->is_open() && window->native().window) gtk_widget_destroy(window->native().window);
    end_loop(code);
}

void App::Impl::end_loop(int code) {
    exit_code = code;
    exiting = true;
    if (loop) g_main_loop_quit(loop);
}

namespace {

struct SignalExit {
    App::Impl* impl;
    int signal;
};

gboolean on_end_signal(gpointer data) {
    const SignalExit taken = *static_cast<SignalExit*>(data);
    // A second signal ends the process once the clean-up has had its time. The sources stay until the
    // application goes, never to fire again: removing them would put back the default action meanwhile.
    if (later_signals_held()) return G_SOURCE_CONTINUE;
    std::vector<int> signals;
    for (auto [signal, id] : taken.impl->signal_sources) signals.push_back(signal);
    hold_later_signals(signals);
    taken.impl->close_windows_and_end(128 + taken.signal);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void App::end_on_signals(std::initializer_list<int> signals) {
    assert_main_thread();
    for (int signal : signals) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
        guint id = g_unix_signal_add_full(G_PRIORITY_HIGH, signal, &on_end_signal, new SignalExit{m_impl.get(), signal},
                                          [](gpointer data) { delete static_cast<SignalExit*>(data); });
        if (id != 0) m_impl->signal_sources.emplace_back(signal, id);
    }
}

void App::Impl::release_signals() {
    auto sources = std::exchange(signal_sources, {});
    for (auto [signal, id] : sources) {
        g_source_remove(id);
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
    release_later_signals();
}

const AppInfo& App::info() const { return m_impl->info; }
const std::vector<WindowConfig>& App::window_configs() const { return m_impl->configs; }
StateRegistry& App::states() { return m_impl->states; }
const ResolvedCapability& App::capability() const { return m_impl->capability; }
std::uint16_t App::ticket_port() const { return m_impl->side_channel ? m_impl->side_channel->port() : 0; }

std::shared_ptr<Window> App::find_window(std::string_view label) const {
    std::lock_guard lock(m_impl->windows_mutex);
    auto it = m_impl->windows.find(label);
    return it == m_impl->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Window>> App::windows() const {
    std::lock_guard lock(m_impl->windows_mutex);
    std::vector<std::shared_ptr<Window>> all;
    for (auto& [label, window] : m_impl->windows) all.push_back(window);
    return all;
}

std::shared_ptr<WindowHandle> App::window(std::string_view label) { return find_window(label); }

std::vector<std::string> App::window_labels() {
    std::lock_guard lock(m_impl->windows_mutex);
    std::vector<std::string> labels;
    for (auto& [label, window] : m_impl->windows) labels.push_back(label);
    return labels;
}

std::string App::Impl::resolved_asset_path(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path.lexically_normal(), error);
    return (error ? path.lexically_normal() : resolved).string();
}

void App::allow_asset_file(const std::filesystem::path& path) {
    auto resolved = Impl::resolved_asset_path(path);
    std::lock_guard lock(m_impl->asset_mutex);
    m_impl->asset_files.insert(std::move(resolved));
}

std::uint64_t App::listen(std::string event, HostListener listener) {
    std::lock_guard lock(m_impl->listeners_mutex);
    auto id = m_impl->next_listener++;
    m_impl->host_listeners.push_back({id, std::move(event), std::move(listener)});
    return id;
}

void App::unlisten(std::uint64_t id) {
    std::lock_guard lock(m_impl->listeners_mutex);
    std::erase_if(m_impl->host_listeners, [&](auto& l) { return l.id == id; });
    std::erase_if(m_impl->page_listeners, [&](auto& l) { return l.id == id; });
}

void App::emit(std::string event, nlohmann::json payload) {
    post_to_main([impl = m_impl.get(), event = std::move(event), payload = std::move(payload)] {
        impl->deliver_event(event, payload, nullptr);
    });
}

void App::emit_json_text(std::string event, std::string json_text) {
    post_to_main([impl = m_impl.get(), event = std::move(event), text = std::move(json_text)] {
        impl->deliver_event(event, nlohmann::json::parse(text, nullptr, false), nullptr, &text);
    });
}

void App::emit_to(std::string label, std::string event, nlohmann::json payload) {
    post_to_main([impl = m_impl.get(), label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        impl->deliver_event(event, payload, &label);
    });
}

void App::Impl::deliver_event(const std::string& event, const nlohmann::json& payload, const std::string* target,
                              const std::string* payload_text) {
    std::vector<PageListener> pages;
    std::vector<HostListener> hosts;
    {
        std::lock_guard lock(listeners_mutex);
        for (auto& l : page_listeners)
            if (l.event == event && (!target || l.window_label == *target) &&
                (l.target.empty() || !target || l.target == *target))
                pages.push_back(l);
        for (auto& l : host_listeners)
            if (l.event == event) hosts.push_back(l.listener);
    }
    for (auto& l : pages) {
        auto window = self->find_window(l.window_label);
        if (!window || !window->is_open()) continue;
        std::string message =
            payload_text ? fmt::format(R"({{"event":{},"id":{},"payload":{}}})", page_json(event), l.id,
                                       page_json_text(*payload_text))
                         : page_json(nlohmann::json{{"event", event}, {"id", l.id}, {"payload", payload}});
        eval_in_app_page(*window, fmt::format("window.__OMBRIX__.__event({}, {});", l.handler, message));
    }
    for (auto& host : hosts) host(payload);
}

nlohmann::json App::Impl::raw_message(SideChannel* side, Bytes bytes, SideChannel::Owner owner) {
    if (side && bytes.size() >= kSideThreshold) {
        // WebKit moves the bytes of one WebSocket slowly, and the more slowly the larger its message,
        // but it serves many side by side: parts of kSidePart go out in parallel, at most kSideParts.
        std::size_t parts = std::clamp<std::size_t>((bytes.size() + kSidePart - 1) / kSidePart, 1, kSideParts);
        auto shared = std::make_shared<const Bytes>(std::move(bytes));
        if (auto tickets = side->issue(shared, parts, owner)) return {{"tickets", *tickets}};
        // Without tickets (the system's random source failed) the bytes still reach the page inline.
        bytes = *shared;
    }
    gchar* text = g_base64_encode(bytes.data(), bytes.size());
    nlohmann::json message{{"raw", text}};
    g_free(text);
    return message;
}

std::string App::Impl::raw_message_text(SideChannel* side, Bytes bytes, SideChannel::Owner owner) {
    if (side && bytes.size() >= kSideThreshold) return raw_message(side, std::move(bytes), owner).dump();
    // Base64 needs no escaping: the text is made once, in place.
    std::string text = R"({"raw":")";
    const std::size_t start = text.size();
    text.resize(start + (bytes.size() / 3 + 1) * 4 + 4);
    gint state = 0, save = 0;
    gsize written = g_base64_encode_step(bytes.data(), bytes.size(), FALSE, text.data() + start, &state, &save);
    written += g_base64_encode_close(FALSE, text.data() + start + written, &state, &save);
    text.resize(start + written);
    text += "\"}";
    return text;
}

// ---- channels ----------------------------------------------------------------------------------

namespace {

// A batch is one script, a call with the messages as its argument: in that form the page reads them as
// fast as JSON. The page's function answers true; anywhere else the call fails, and the batch was not
// taken.
constexpr std::string_view kBatchStart = "window.__OMBRIX__.__channel([";
constexpr std::string_view kBatchEnd = "]);";
// Scripts on their way to the page at a time: enough that the page is never idle waiting for the next,
// few enough that what is sent meanwhile gathers into larger scripts, and that the host holds little of
// what the page is still to answer for.
constexpr std::size_t kScriptsOnTheirWay = 8;
// A script the page did not take is tried again after a pause, while the view shows the app: 100 ms
// at first, twice as long after each try that fails again, at most 5 s.
constexpr guint kFirstRetryPause = 100, kLongestRetryPause = 5000;
// The text a page's channel ends with when the page took nothing for the take limit.
constexpr std::string_view kTooSlowText = "the page took no message of the channel for too long";

// The page's word on one script: the channels it was for and the script's number among theirs.
struct Evaluation {
    std::weak_ptr<ViewChannels> channels;
    std::uint64_t serial;
};

void on_batch_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool taken = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (auto channels = evaluation->channels.lock()) channels->delivered(evaluation->serial, taken);
}

}  // namespace

std::uint64_t ViewChannels::next_owner() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1);
}

std::shared_ptr<ChannelFlow> ViewChannels::find(std::uint32_t channel_id) {
    std::lock_guard lock(m_mutex);
    auto it = m_flows.find(channel_id);
    return it == m_flows.end() ? nullptr : it->second.flow.lock();
}

std::shared_ptr<ChannelFlow> ViewChannels::flow(std::uint32_t channel_id) {
    std::lock_guard lock(m_mutex);
    auto& entry = m_flows[channel_id];
    auto flow = entry.flow.lock();
    if (!flow) {
        flow = std::make_shared<ChannelFlow>();
        // A view that is gone has only ended channels.
        if (!m_open) flow->end(ChannelFlow::State::Gone);
        entry.flow = flow;
        // Channels whose senders are all gone are forgotten now and then; one that carried messages
        // keeps its count, as the page may pass it to another command.
        if (m_flows.size() > 64)
            std::erase_if(m_flows, [](const auto& item) { return item.second.sent == 0 && item.second.flow.expired(); });
    }
    return flow;
}

bool ViewChannels::send(std::uint32_t channel_id, ChannelMessage message) {
    return send(channel_id, std::move(message), flow(channel_id));
}

bool ViewChannels::send(std::uint32_t channel_id, ChannelMessage message, const std::shared_ptr<ChannelFlow>& flow) {
    // Written on the sender's thread, so that the main thread only hands the text on.
    std::string payload;
    // Raw bytes count as themselves, also where only tickets for them go into the script.
    std::size_t size = 0;
    if (auto* bytes = std::get_if<Bytes>(&message)) {
        size = bytes->size();
        payload = App::Impl::raw_message_text(m_side.lock().get(), std::move(*bytes), owner(channel_id));
    } else if (auto* raw = std::get_if<RawJson>(&message)) {
        payload = fmt::format(R"({{"json":{}}})", page_json_text(std::move(raw->text)));
    } else {
        payload = fmt::format(R"({{"json":{}}})", page_json(std::get<nlohmann::json>(message)));
    }
    const std::size_t cost = ChannelFlow::cost_of(std::max(size, payload.size()));
    bool schedule = false;
    {
        // Numbered, counted and queued under one lock, so that a new document never receives what was
        // meant for the one before, and sends from several threads keep one order.
        std::unique_lock lock(m_mutex);
        if (!m_open || (flow && !flow->add(cost))) {
            // Tickets made for a message refused here would hold its bytes for their whole lifetime, had
            // the page or the channel ended (and its tickets been revoked) while they were made. Those of
            // a channel too slow stay: the page may still be working through what came before.
            const bool page_gone = !m_open;
            const bool refused = flow && flow->state() != ChannelFlow::State::TooSlow;
            lock.unlock();
            if (auto side = m_side.lock(); side && size > 0) {
                if (page_gone) side->revoke(m_owner);
                else if (refused) side->revoke(m_owner, channel_id);
            }
            return false;
        }
        if (m_batch.empty()) m_batch = kBatchStart;
        fmt::format_to(std::back_inserter(m_batch), "[{},{},{},", channel_id, ++m_flows[channel_id].sent, cost);
        m_batch += payload;
        m_batch += "],";
        schedule = !std::exchange(m_scheduled, true);
    }
    if (schedule)
        post_to_main([self = shared_from_this()] { self->deliver(); });
    return true;
}

void ViewChannels::deliver() {
    auto window = m_window.lock();
    if (!window || !window->is_open() || !window->native().view) return;
    std::string script;
    {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
        // While the view shows another origin's page, or is on its way back from one, messages wait for
        // the app's document (held to the credit of their channels), as it may come back from the
        // back/forward cache. Once a script was not taken, none goes until every script on its way has
        // been answered for and those not taken are queued again, in front, in their order.
        if (!m_open || !m_app_shown || m_not_taken || m_sent.size() >= kScriptsOnTheirWay || m_batch.empty()) return;
        script.swap(m_batch);
    }
    script.replace(script.size() - 1, 1, kBatchEnd);  // in place of the last message's comma
    const std::uint64_t serial = m_next_serial++;
    m_sent.push_back({serial, std::move(script), std::nullopt});
    const std::string& sent = m_sent.back().script;
    webkit_web_view_evaluate_javascript(window->native().view, sent.data(), gssize(sent.size()), nullptr, nullptr,
                                        nullptr, &on_batch_evaluated, new Evaluation{weak_from_this(), serial});
}

void ViewChannels::delivered(std::uint64_t serial, bool taken) {
    for (auto& sent : m_sent)
        if (sent.serial == serial) sent.taken = taken;
    if (!taken) m_not_taken = true;
    // The page answers for scripts in the order they were sent.
    while (!m_sent.empty() && m_sent.front().taken) {
        Sent done = std::move(m_sent.front());
        m_sent.pop_front();
        if (*done.taken) continue;
        m_again.append(done.script, kBatchStart.size(), done.script.size() - kBatchStart.size() - kBatchEnd.size());
        m_again += ',';
    }
    if (!m_sent.empty()) return;
    if (!m_not_taken) {
        m_retry_pause = 0;
        deliver();
        return;
    }
    m_not_taken = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) return;
        // The messages go back in front of those queued since, in the order they were numbered.
        std::string again = std::string(kBatchStart) + std::exchange(m_again, {});
        if (!m_batch.empty()) again.append(m_batch, kBatchStart.size());
        m_batch = std::move(again);
    }
    retry_later();
}

void ViewChannels::retry_later() {
    if (std::exchange(m_retry_due, true)) return;
    m_retry_pause = m_retry_pause == 0 ? kFirstRetryPause : std::min(2 * m_retry_pause, kLongestRetryPause);
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, m_retry_pause,
        [](gpointer data) -> gboolean {
            if (auto channels = static_cast<std::weak_ptr<ViewChannels>*>(data)->lock()) {
                channels->m_retry_due = false;
                channels->deliver();
            }
            return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<ViewChannels>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<ViewChannels>*>(data); });
}

void ViewChannels::taken(std::uint32_t channel_id, std::uint64_t bytes) {
    if (auto flow = find(channel_id)) flow->taken(bytes);
}

void ViewChannels::failed(std::uint32_t channel_id) {
    if (auto flow = find(channel_id)) flow->end(ChannelFlow::State::Failed);
    // The page takes nothing more of the channel, the tickets of its messages included.
    if (auto side = m_side.lock()) side->revoke(m_owner, channel_id);
}

void ViewChannels::committed(bool app) {
    // A document that comes is tried at once, whatever failed before it.
    m_retry_pause = 0;
    {
        std::lock_guard lock(m_mutex);
        m_app_shown = app;
        if (!app || !m_open) return;
        // Asked after the messages that waited, which are the document's if it knows their channels.
        for (auto& [id, entry] : m_flows)
            if (auto flow = entry.flow.lock(); flow && flow->open()) {
                if (m_batch.empty()) m_batch = kBatchStart;
                fmt::format_to(std::back_inserter(m_batch), "[{},0,-2,{{}}],", id);
            }
    }
    deliver();
}

void ViewChannels::close() {
    std::unordered_map<std::uint32_t, Entry> ended;
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
        ended.swap(m_flows);
        m_batch.clear();
    }
    for (auto& [id, entry] : ended)
        if (auto flow = entry.flow.lock()) flow->end(ChannelFlow::State::Gone);
    // Nobody is left to fetch the tickets of this page's channels and answers.
    if (auto side = m_side.lock()) side->revoke(m_owner);
}

bool ViewChannels::end_stalled() {
    bool ended = false;
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) return false;
        auto now = ChannelFlow::Clock::now();
        // The page hears that the streams ended after what was queued for them.
        for (auto& [id, entry] : m_flows)
            if (auto flow = entry.flow.lock(); flow && flow->end_if_stalled(now)) {
                if (m_batch.empty()) m_batch = kBatchStart;
                fmt::format_to(std::back_inserter(m_batch), "[{},0,-1,{{\"end\":{}}}],", id,
                               nlohmann::json(std::string(kTooSlowText)).dump());
                ended = true;
            }
    }
    if (ended) deliver();
    return true;
}

// ---- dispatch ----------------------------------------------------------------------------------

Result<GrantedScopes> App::Impl::admit(Window& window, std::string_view name, bool key_ok) const {
    std::string url = window.url();
    CallOrigin origin{window.label(), window.label(), key_ok && is_app_url(url), url};
    return check_access(capability, name, origin);
}

void App::Impl::settle_calls(Window& window) {
    auto calls = std::exchange(window.native().calls, {});
    for (auto& weak : calls)
        if (auto responder = weak.lock()) responder->settle_page_left();
}

void App::Impl::dispatch(Window& window, std::string name, Payload payload, Headers headers, GrantedScopes granted,
                         std::shared_ptr<Responder> responder) {
    // Calls answered or let go of are forgotten whenever the list has doubled since it was last swept.
    auto& calls = window.native().calls;
    if (calls.size() >= 64 && calls.size() >= 2 * window.native().calls_swept) {
        std::erase_if(calls, [](const std::weak_ptr<Responder>& weak) {
            auto responder = weak.lock();
            return !responder || responder->answered();
        });
        window.native().calls_swept = calls.size();
    }
    calls.push_back(responder);
    CommandCall call(name, std::move(payload), std::move(headers), window.shared_from_this(),
                     window.native().channels, self, &states, responder);
    if (auto plugin_name = split_plugin_command(name)) {
        auto plugin = plugins.find(plugin_name->plugin);
        if (plugin == plugins.end()) {
            responder->answer(Answer::error(fmt::format("plugin {} not found", plugin_name->plugin)));
            return;
        }
        auto command = plugin->second.commands.find(plugin_name->command);
        if (command == plugin->second.commands.end()) {
            responder->answer(Answer::error(fmt::format("Command {} not found", name)));
            return;
        }
        PluginCall plugin_call{std::move(call), *self, window, std::move(granted)};
        command->second(plugin_call);
        return;
    }
    if (!command_handler || !command_handler(std::move(call)))
        responder->answer(Answer::error(fmt::format("Command {} not found", name)));
}

// ---- windows -----------------------------------------------------------------------------------

namespace {

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (auto& handler = window->app().impl().on_window_event)
        handler(*window, {WindowEvent::Kind::Focused, true, {}, 0, 0});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    if (auto& handler = window->app().impl().on_window_event)
        handler(*window, {WindowEvent::Kind::Focused, false, {}, 0, 0});
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    if (!window || !window->is_open()) return;
    // The address of a committed document is its own, not that of a navigation still on its way. The
    // document before it has left: its calls settle, also for a document that comes back later, and the
    // files sent to it no longer count.
    if (event == WEBKIT_LOAD_COMMITTED) {
        window->app().impl().settle_calls(*window);
        window->native().files->forget_sent();
        window->native().channels->committed(uri && is_app_url(uri));
    } else {
        window->native().channels->deliver();
    }
}

gboolean check_channel_flow(gpointer data) {
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    // The window's channels of the moment: a page loaded again after its web process ended has new ones.
    return window && window->is_open() && window->native().channels->end_stalled() ? G_SOURCE_CONTINUE
                                                                                     : G_SOURCE_REMOVE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* window = static_cast<Window*>(data);
    window->app().impl().window_destroyed(*window);
}

// A drag that offers files is dropped on the window, not on the page: the page's own drop handling
// never sees it. The web view asks for the dragged data while the pointer merely moves over it, so the
// files are taken only once the button is released, here, and asked for again.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer user) {
    auto* window = static_cast<Window*>(user);
    GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
    if (!g_list_find(gdk_drag_context_list_targets(context), uri_list)) return FALSE;
    window->native().pending_drop = Window::Native::PendingDrop{context, x, y};
    gtk_drag_get_data(widget, context, uri_list, time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user) {
    auto* window = static_cast<Window*>(user);
    auto& pending = window->native().pending_drop;
    // Data asked for while the drag only passes over the window belongs to the web view.
    if (!pending || pending->context != context) return;
    auto drop = *pending;
    pending.reset();
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(data)) {
        for (gchar** uri = uris; *uri; ++uri)
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        g_strfreev(uris);
    }
    // A drag of addresses that are no local files drops nothing.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) return;
    int scale = gtk_widget_get_scale_factor(widget);
    WindowEvent event{WindowEvent::Kind::DragDrop, false, paths, double(drop.x * scale), double(drop.y * scale)};
    if (auto& handler = window->app().impl().on_window_event) handler(*window, event);
    window->emit("ombrix://drag-drop", {{"paths", paths}, {"position", {{"x", event.x}, {"y", event.y}}}});
}

}  // namespace

void App::Impl::window_destroyed(Window& window) {
    auto keep = window.shared_from_this();
    window.native().open = false;
    settle_calls(window);
    window.native().channels->close();
    window.native().files->close();
    {
        std::lock_guard lock(listeners_mutex);
        std::erase_if(page_listeners, [&](auto& l) { return l.window_label == window.label(); });
    }
    if (on_window_event) on_window_event(window, {WindowEvent::Kind::Destroyed});
    bool last = false;
    {
        std::lock_guard lock(windows_mutex);
        windows.erase(window.label());
        last = windows.empty();
    }
    window.native().window = nullptr;
    window.native().view = nullptr;
    if (last && !exiting) {
        exiting = true;
        if (loop) g_main_loop_quit(loop);
    }
}

namespace {

// A page whose web process ended is loaded again at most once in this time, so that a page that ends
// its process each time it loads does not keep the machine busy.
constexpr std::chrono::seconds kReloadPause{5};

gboolean reload_page(gpointer data) {
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    if (!window || !window->is_open() || !window->native().view) return G_SOURCE_REMOVE;
    auto& native = window->native();
    native.reload_waits = false;
    native.last_reload = std::chrono::steady_clock::now();
    // A process that ended before its first document was committed leaves nothing to reload: the view
    // has no current entry, and a reload would do nothing at all. The window's page is loaded afresh.
    if (webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(native.view)))
        webkit_web_view_reload(native.view);
    else
        webkit_web_view_load_uri(native.view, native.page_url.c_str());
    return G_SOURCE_REMOVE;
}

}  // namespace

void App::Impl::page_ended(Window& window, std::string_view reason) {
    auto& native = window.native();
    ++native.page_life;
    settle_calls(window);
    // What the ended page listened to goes with it: the channels' senders fail from now on, and the
    // page loaded again makes channels and listeners of its own.
    native.channels->close();
    native.channels = std::make_shared<ViewChannels>(window.weak_from_this(), side_channel);
    // The files on their way went with the process, and the calls that waited behind them.
    native.files->close();
    native.files = std::make_shared<PageFiles>();
    {
        std::lock_guard lock(listeners_mutex);
        std::erase_if(page_listeners, [&](auto& l) { return l.window_label == window.label(); });
    }
    auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::steady_clock::duration::zero();
    if (native.last_reload && now - *native.last_reload < kReloadPause) wait = *native.last_reload + kReloadPause - now;
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
    // A line that can't be written (standard error on a full disk, a closed pipe) is let go.
    process::write_error_text(
        fmt::format("ombrix: the web process of window `{}` ended ({}); its page is loaded again{}\n", window.label(),
                    reason, wait_ms.count() > 0 ? fmt::format(" in {:.1f} s", double(wait_ms.count()) / 1000) : std::string()));
    if (native.reload_waits) return;
    native.reload_waits = true;
    g_timeout_add_full(G_PRIORITY_DEFAULT, guint(wait_ms.count()), &reload_page,
                       new std::weak_ptr<Window>(window.weak_from_this()),
                       [](gpointer data) { delete static_cast<std::weak_ptr<Window>*>(data); });
}

Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
    assert_main_thread();
    if (find_window(config.label)) return fail(fmt::format("a window with the label `{}` already exists", config.label));
    auto window = std::shared_ptr<Window>(new Window());
    auto& native = *window->m_native;
    native.app = this;
    native.config = config;
    native.channels = std::make_shared<ViewChannels>(window, m_impl->side_channel);

    GtkWindow* gtk = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    native.window = GTK_WIDGET(gtk);
    gtk_window_set_title(gtk, config.title.c_str());
    gtk_window_set_default_size(gtk, int(config.width), int(config.height));
    gtk_window_set_resizable(gtk, config.resizable);
    gtk_window_set_decorated(gtk, config.decorations);
    gtk_window_set_deletable(gtk, config.closable);
    gtk_window_set_keep_above(gtk, config.always_on_top);
    gtk_window_set_keep_below(gtk, config.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(gtk, config.skip_taskbar);
    gtk_window_set_accept_focus(gtk, config.focusable);
    gtk_window_set_focus_on_map(gtk, config.focus);
    if (config.visible_on_all_workspaces) gtk_window_stick(gtk);
    if (config.min_width || config.min_height || config.max_width || config.max_height) {
        GdkGeometry geometry{};
        int hints = 0;
        if (config.min_width || config.min_height) {
            geometry.min_width = int(config.min_width.value_or(0));
            geometry.min_height = int(config.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (config.max_width || config.max_height) {
            geometry.max_width = int(config.max_width.value_or(G_MAXSHORT));
            geometry.max_height = int(config.max_height.value_or(G_MAXSHORT));
            hints |= GDK_HINT_MAX_SIZE;
        }
        gtk_window_set_geometry_hints(gtk, nullptr, &geometry, GdkWindowHints(hints));
    }
    if (config.x && config.y) gtk_window_move(gtk, int(*config.x), int(*config.y));
    else if (config.center) gtk_window_set_position(gtk, GTK_WIN_POS_CENTER);
    if (config.prevent_overflow) {
        // Keep the requested size inside the work area of the monitor the window opens on.
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gtk));
        if (GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, int(config.x.value_or(0)), int(config.y.value_or(0)))) {
            GdkRectangle work;
            gdk_monitor_get_workarea(monitor, &work);
            gtk_window_set_default_size(gtk, std::min(int(config.width), work.width), std::min(int(config.height), work.height));
        }
    }
    if (config.theme) {
        g_object_set(gtk_widget_get_settings(GTK_WIDGET(gtk)), "gtk-application-prefer-dark-theme", *config.theme == "dark", nullptr);
    }
    if (config.maximized) gtk_window_maximize(gtk);
    if (config.fullscreen) gtk_window_fullscreen(gtk);

    native.view = create_web_view(*m_impl, *window);
    gtk_container_add(GTK_CONTAINER(gtk), GTK_WIDGET(native.view));
    gtk_widget_show(GTK_WIDGET(native.view));

    g_signal_connect(gtk, "focus-in-event", G_CALLBACK(on_focus_in), window.get());
    g_signal_connect(gtk, "focus-out-event", G_CALLBACK(on_focus_out), window.get());
    g_signal_connect(gtk, "destroy", G_CALLBACK(on_destroy), window.get());
    // A document of the app in the view takes what waited for one, and ends the channels it does not know.
    g_signal_connect_data(native.view, "load-changed", G_CALLBACK(on_load_changed), new std::weak_ptr<Window>(window),
                          [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Window>*>(data); },
                          GConnectFlags(0));
    // Now and then, channels whose page has taken nothing for the take limit are ended.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, 5, &check_channel_flow,
                               new std::weak_ptr<Window>(window),
                               [](gpointer data) { delete static_cast<std::weak_ptr<Window>*>(data); });
    if (config.drag_drop) {
        g_signal_connect(native.view, "drag-drop", G_CALLBACK(on_drag_drop), window.get());
        g_signal_connect(native.view, "drag-data-received", G_CALLBACK(on_drag_data_received), window.get());
    }

    {
        std::lock_guard lock(m_impl->windows_mutex);
        m_impl->windows.emplace(config.label, window);
    }
    for (auto& key : m_impl->plugin_order)
        if (auto& plugin = m_impl->plugins.at(key); plugin.on_window_created) plugin.on_window_created(*window);
    native.page_url = config.url.find("://") != std::string::npos
                          ? config.url
                          : "ombrix://localhost/" + (config.url.starts_with("/") ? config.url.substr(1) : config.url);
    webkit_web_view_load_uri(native.view, native.page_url.c_str());
    if (config.visible) gtk_widget_show(native.window);
    return window;
}

bool App::Impl::navigation_allowed(Window& window, const std::string& url) {
    for (auto& key : plugin_order)
        if (auto& plugin = plugins.at(key); plugin.on_navigation && !plugin.on_navigation(window, url)) return false;
    return !on_navigation || on_navigation(window, url);
}

// ---- window ------------------------------------------------------------------------------------

Window::Window() : m_native(std::make_unique<Native>()) {}
Window::~Window() = default;

const std::string& Window::label() const { return m_native->config.label; }
bool Window::is_open() const { return m_native->open.load(); }
App& Window::app() const { return *m_native->app; }

std::string Window::url() const {
    if (!m_native->view) return {};
    const char* uri = webkit_web_view_get_uri(m_native->view);
    return uri ? uri : "";
}

namespace {

// Runs fn on the main thread with the window, if it is still open then.
template <class F>
void on_window(Window& window, F fn) {
    post_to_main([weak = window.weak_from_this(), fn = std::move(fn)]() mutable {
        if (auto w = weak.lock(); w && w->is_open()) fn(*w);
    });
}

}  // namespace

void Window::show() {
    on_window(*this, [](Window& w) { gtk_widget_show(w.native().window); });
}
void Window::hide() {
    on_window(*this, [](Window& w) { gtk_widget_hide(w.native().window); });
}
void Window::set_focus() {
    // Focus never shows a window: one still hidden (its page loading) stays hidden until it shows
    // itself, and presenting it would map it.
    on_window(*this, [](Window& w) {
        if (gtk_widget_get_visible(w.native().window)) gtk_window_present(GTK_WINDOW(w.native().window));
    });
}
void Window::unminimize() {
    on_window(*this, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.native().window)); });
}
void Window::maximize() {
    on_window(*this, [](Window& w) { gtk_window_maximize(GTK_WINDOW(w.native().window)); });
}
void Window::close() {
    on_window(*this, [](Window& w) { gtk_widget_destroy(w.native().window); });
}
void Window::emit(std::string event, nlohmann::json payload) {
    post_to_main([impl = &app().impl(), label = label(), event = std::move(event), payload = std::move(payload)] {
        impl->deliver_event(event, payload, &label);
    });
}

bool Window::loading() const { return m_native->view && webkit_web_view_is_loading(m_native->view); }

void Window::navigate(const std::string& url) {
    assert_main_thread();
    if (m_native->view) webkit_web_view_load_uri(m_native->view, url.c_str());
}

namespace {

struct JsCall {
    std::function<void(Result<nlohmann::json>)> done;
};

void js_finished(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (!value) {
        std::string text = error ? error->message : "the script failed";
        if (error) g_error_free(error);
        call->done(fail(text));
        return;
    }
    nlohmann::json json;
    if (!jsc_value_is_undefined(value)) {
        char* text = jsc_value_to_json(value, 0);
        json = text ? nlohmann::json::parse(text, nullptr, false) : nullptr;
        g_free(text);
    }
    g_object_unref(value);
    call->done(std::move(json));
}

}  // namespace

void Window::run_js(const std::string& body, std::function<void(Result<nlohmann::json>)> done) {
    assert_main_thread();
    if (!m_native->view) {
        done(fail("the window is closed"));
        return;
    }
    webkit_web_view_call_async_javascript_function(m_native->view, body.c_str(), gssize(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, js_finished, new JsCall{std::move(done)});
}

}  // namespace ombrix::framework
