// The host side of the memory-file transport: the web process extension (framework/web_extension)
// sends each call of the app's page as a user message of its web view, and the answer goes back as
// the message's reply. Raw bodies and raw answers cross as sealed memory files; a raw answer made in
// parts goes to the page part by part before the reply. The page keeps few bodies on their way at a
// time: the host closes each body's file as soon as it has the bytes, and tells the page so.

#include <dlfcn.h>
#include <sys/mman.h>

#include <condition_variable>
#include <filesystem>

#include <gio/gunixfdlist.h>

#include "framework/channel_flow.hpp"
#include "framework/native.hpp"
#include "framework/web_extension/memfd.hpp"
#include "framework/web_extension/protocol.hpp"

namespace ombrix::framework {

namespace {

constexpr const char* kExtensionFile = "libombrix-web-extension.so";

// Holds a reference to a user message until its reply is sent.
class HeldMessage {
public:
    explicit HeldMessage(WebKitUserMessage* message) : m_message(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    HeldMessage(HeldMessage&& other) noexcept : m_message(std::exchange(other.m_message, nullptr)) {}
    HeldMessage& operator=(HeldMessage&&) = delete;
    ~HeldMessage() {
        if (m_message) g_object_unref(m_message);
    }
    WebKitUserMessage* get() const { return m_message; }

private:
    WebKitUserMessage* m_message;
};

// The parts of one call's raw answer, sent to the calling web view. Parts wait for a slot: at most
// kInFlight are on their way at a time, so a fast maker holds little memory in them.
class ViewPartSink : public RawPartSink, public std::enable_shared_from_this<ViewPartSink> {
public:
    // For the page the window shows in its `life`: a page whose web process ended takes no more parts.
    ViewPartSink(std::weak_ptr<Window> window, std::uint64_t call, std::uint64_t life)
        : m_window(std::move(window)), m_call(call), m_life(life) {}

    bool send(std::uint64_t offset, UniqueFd file, std::uint64_t expected) override {
        if (!wait_until([this] { return m_in_flight < kInFlight; })) return false;
        post_to_main([slot = Slot(shared_from_this()), offset, file = std::move(file), expected]() mutable {
            slot.sink->deliver(std::move(slot), offset, std::move(file), expected);
        });
        return true;
    }

    bool finish() override { return wait_until([this] { return m_in_flight == 0; }); }

private:
    static constexpr int kInFlight = 8;

    // A part's place among those in flight; given back when the page has taken the part, or when the
    // part is dropped on its way (its window closed, the program ending).
    struct Slot {
        explicit Slot(std::shared_ptr<ViewPartSink> owner) : sink(std::move(owner)) {
            std::lock_guard lock(sink->m_mutex);
            ++sink->m_in_flight;
        }
        Slot(Slot&& other) noexcept : sink(std::move(other.sink)), taken(other.taken) {}
        ~Slot() {
            if (!sink) return;
            std::lock_guard lock(sink->m_mutex);
            --sink->m_in_flight;
            if (!taken) sink->m_broken = true;
            else sink->m_watch.taken();
            sink->m_changed.notify_all();
        }
        std::shared_ptr<ViewPartSink> sink;
        bool taken = false;
    };

    // Waits for `ready` in short slices, so that a window closed meanwhile ends the wait; gives up on a
    // page that takes no part for the take limit, as a channel does (TakeWatch).
    template <class Ready>
    bool wait_until(Ready ready) {
        std::unique_lock lock(m_mutex);
        m_watch.waiting();
        while (!m_broken && !ready()) {
            if (!page_alive() || m_watch.expired(TakeWatch::Clock::now())) {
                m_watch.idle();
                return false;
            }
            m_changed.wait_for(lock, std::chrono::milliseconds(100));
        }
        m_watch.idle();
        return !m_broken;
    }

    bool page_alive() const {
        auto window = m_window.lock();
        return window && window->is_open() && window->native().page_life.load() == m_life;
    }

    void deliver(Slot slot, std::uint64_t offset, UniqueFd file, std::uint64_t expected) {
        auto window = m_window.lock();
        if (!page_alive() || !window->native().view) return;
        int fd = file.release();
        GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
        WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
            pipe::kPart, g_variant_new(pipe::kPartType, guint64(m_call), guint64(offset), guint64(expected)), fds);
        g_object_unref(fds);
        webkit_web_view_send_message_to_page(window->native().view, message, nullptr, &ViewPartSink::on_taken,
                                             new Slot(std::move(slot)));
    }

    static void on_taken(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Slot> slot(static_cast<Slot*>(data));
        GError* error = nullptr;
        WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(view), result, &error);
        slot->taken = reply != nullptr;
        if (reply) g_object_unref(reply);
        if (error) g_error_free(error);
    }

    std::weak_ptr<Window> m_window;
    std::uint64_t m_call;
    std::uint64_t m_life;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_in_flight = 0;
    bool m_broken = false;
    TakeWatch m_watch;
};

// A raw answer's bytes in a sealed memory file of their own; the answer as it is where the system
// refuses one.
Answer in_memory_file(Answer answer) {
    if (answer.kind != Answer::Kind::Raw) return answer;
    UniqueFd file(memfd::sealed_copy(answer.bytes.data(), answer.bytes.size(), "ombrix-answer"));
    if (!file) return answer;
    return Answer::raw_file(std::move(file));
}

// Ends a raw call's hold on its body once the host is done with it, whatever became of it: the file is
// closed (the message, held until the answer, would keep it open), and the page may send the next body.
class BodyRelease {
public:
    BodyRelease(WebKitWebView* view, WebKitUserMessage* message, guint64 call)
        : m_view(WEBKIT_WEB_VIEW(g_object_ref(view))), m_message(message), m_call(call) {}
    BodyRelease(const BodyRelease&) = delete;
    BodyRelease& operator=(const BodyRelease&) = delete;
    ~BodyRelease() {
        if (GUnixFDList* list = webkit_user_message_get_fd_list(m_message.get())) {
            gint count = 0;
            gint* fds = g_unix_fd_list_steal_fds(list, &count);
            for (gint i = 0; i < count; ++i) ::close(fds[i]);
            g_free(fds);
        }
        webkit_web_view_send_message_to_page(
            m_view, webkit_user_message_new(pipe::kTaken, g_variant_new(pipe::kTakenType, m_call)), nullptr, nullptr,
            nullptr);
        g_object_unref(m_view);
    }

private:
    WebKitWebView* m_view;
    HeldMessage m_message;
    guint64 m_call;
};

// A raw body sent by the page: the call's first descriptor, a sealed memory file; -1 without one.
int body_file(WebKitUserMessage* message) {
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (!list || g_unix_fd_list_get_length(list) < 1) return -1;
    return g_unix_fd_list_get(list, 0, nullptr);
}

void reply(App::Impl& app, WebKitUserMessage* message, Answer answer, SideChannel::Owner owner) {
    std::string text;
    guint8 how = pipe::kText;
    guint64 size = 0;
    GUnixFDList* fds = nullptr;
    if (answer.kind == Answer::Kind::RawFile && answer.file && memfd::is_sealed(answer.file->get())) {
        long long file_size = memfd::size_of(answer.file->get());
        GUnixFDList* list = g_unix_fd_list_new();
        if (file_size >= 0 && g_unix_fd_list_append(list, answer.file->get(), nullptr) == 0) {
            text = R"({"kind":"raw"})";
            how = pipe::kFile;
            size = guint64(file_size);
            fds = list;
        } else {
            g_object_unref(list);
        }
    } else if (answer.kind == Answer::Kind::RawParts) {
        text = R"({"kind":"raw"})";
        how = pipe::kParts;
        size = answer.size;
    }
    // A raw answer still in bytes (the system refused a memory file for it) goes as the other
    // transports send it.
    if (text.empty()) text = app.message_text(std::move(answer), owner);
    webkit_user_message_send_reply(
        message, webkit_user_message_new_with_fd_list(pipe::kAnswer, g_variant_new(pipe::kAnswerType, text.c_str(), how, size), fds));
    if (fds) g_object_unref(fds);
}

gboolean on_view_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    if (std::string_view(webkit_user_message_get_name(message)) != pipe::kInvoke) return FALSE;
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    if (!window || !window->is_open()) return FALSE;
    auto& app = window->app().impl();

    auto responder = std::make_shared<Responder>([impl = &app, weak = window->weak_from_this(),
                                                  held = HeldMessage(message)](Answer answer) mutable {
        // Copied on the answering thread: a large answer's copy would hold the main thread.
        auto deliver = [impl, weak, held = std::move(held), answer = in_memory_file(std::move(answer))]() mutable {
            // A closed window's page is gone; the message goes unanswered with it.
            if (auto w = weak.lock(); w && w->is_open())
                reply(*impl, held.get(), std::move(answer), w->native().channels->owner());
        };
        if (on_main_thread()) deliver();
        else post_to_main(std::move(deliver));
    });
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(pipe::kInvokeType))) {
        responder->answer(Answer::error("the call is not well formed"));
        return TRUE;
    }
    guint64 call = 0;
    const char *key = nullptr, *command = nullptr, *body = nullptr, *header_text = nullptr;
    gboolean raw = FALSE;
    g_variant_get(params, "(t&s&s&sb&s)", &call, &key, &command, &body, &raw, &header_text);
    // The body is let go of on every way out, a refusal's included.
    std::optional<BodyRelease> body_release;
    if (raw) body_release.emplace(view, message, call);
    // Nothing of the body is read for a call that would be refused: a web process showing any page can
    // send one, of any size.
    auto granted = app.admit(*window, command, same_key(key, app.invoke_key));
    if (!granted) {
        responder->answer(Answer::error(std::move(granted.error())));
        return TRUE;
    }
    Headers headers = headers_of(nlohmann::json::parse(header_text, nullptr, false));
    Payload payload;
    if (raw) {
        auto bytes = take_body(UniqueFd(body_file(message)), kBodyLimit);
        if (!bytes) {
            responder->answer(Answer::error(std::move(bytes.error())));
            return TRUE;
        }
        payload = std::move(*bytes);
    } else {
        auto json = *body ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json::object();
        if (json.is_discarded()) {
            responder->answer(Answer::error("the call's arguments are not valid JSON"));
            return TRUE;
        }
        payload = std::move(json);
    }
    responder->set_parts(
        std::make_shared<ViewPartSink>(window->weak_from_this(), call, window->native().page_life.load()));
    body_release.reset();
    app.dispatch(*window, command, std::move(payload), std::move(headers), std::move(*granted), std::move(responder));
    return TRUE;
}

void on_initialize_web_extensions(WebKitWebContext* context, gpointer data) {
    auto& app = *static_cast<App::Impl*>(data);
    if (!app.web_extensions) return;
    webkit_web_context_set_web_extensions_directory(context, app.web_extensions->c_str());
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_new_string(app.invoke_key.c_str()));
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Window>*>(data); }

}  // namespace

Result<Bytes> take_body(UniqueFd file, std::uint64_t limit) {
    auto untaken = [] { return fail("the call's body could not be taken"); };
    if (!file || !memfd::is_sealed(file.get())) return untaken();
    long long size = memfd::size_of(file.get());
    if (size < 0) return untaken();
    // Refused before any memory is reserved for it.
    if (std::uint64_t(size) > limit) return fail(body_too_large_text(limit));
    if (size == 0) return Bytes();
    Bytes body;
    try {
        body.reserve(std::size_t(size));
        memfd::prepare_fresh(body.data(), std::size_t(size));
        body.resize(std::size_t(size));
    } catch (const std::bad_alloc&) {
        return untaken();
    }
    // Read, not mapped: the system copies from the file's pages without this process faulting each in.
    if (memfd::read_at(file.get(), body.data(), body.size(), 0) != size) return untaken();
    return body;
}

std::optional<std::filesystem::path> default_web_extensions() {
    std::error_code error;
    // Beside the module that holds this code: the desktop part's folder, in the build tree as in an
    // install prefix.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&default_web_extensions), &info) && info.dli_fname) {
        auto folder = std::filesystem::path(info.dli_fname).parent_path() / "web-extensions";
        if (std::filesystem::is_regular_file(folder / kExtensionFile, error)) return folder;
    }
#ifdef OMBRIX_WEB_EXTENSIONS_BUILD_DIR
    // Executables linked statically (tests, benchmarks) take the build tree's.
    std::filesystem::path built(OMBRIX_WEB_EXTENSIONS_BUILD_DIR);
    if (std::filesystem::is_regular_file(built / kExtensionFile, error)) return built;
#endif
    return std::nullopt;
}

void connect_web_extensions(App::Impl& app, WebKitWebContext* context) {
    g_signal_connect(context, "initialize-web-extensions", G_CALLBACK(on_initialize_web_extensions), &app);
}

void connect_pipe(WebKitWebView* view, Window& window) {
    g_signal_connect_data(view, "user-message-received", G_CALLBACK(on_view_message),
                          new std::weak_ptr<Window>(window.weak_from_this()), free_weak, GConnectFlags(0));
}

}  // namespace ombrix::framework
