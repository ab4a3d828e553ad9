// The host side of the memory-file transport: the web process extension (framework/web_extension)
// sends each call of the app's page as a user message of its web view, and the answer goes back as
// the message's reply. Raw bodies and raw answers cross as sealed memory files; a raw answer made in
// parts goes to the page part by part before the reply. The page keeps few bodies on their way at a
// time: the host closes each body's file as soon as it has the bytes, and tells the page so. The host
// keeps few answer files on their way to the page at a time (page_files.hpp): the page tells it when it
// has let go of each.

#include <dlfcn.h>
#include <sys/mman.h>

#include <condition_variable>
#include <filesystem>
#include <span>
#include <stop_token>

#include <gio/gunixfdlist.h>

#include "base/runtime/blocking_pool.hpp"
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
// kInFlight of one answer are on their way at a time, so a fast maker holds little memory in them, and
// each takes a place among the files on their way to the page's web process before its file is made.
class ViewPartSink : public RawPartSink, public std::enable_shared_from_this<ViewPartSink> {
public:
    // For the page the window shows in its `life`: a page whose web process ended takes no more parts.
    ViewPartSink(std::weak_ptr<Window> window, std::shared_ptr<PageFiles> files, std::uint64_t call, std::uint64_t life)
        : m_window(std::move(window)), m_files(std::move(files)), m_call(call), m_life(life) {}

    // The call's document left (Responder::page_left()): its answer is no longer wanted.
    void follow(std::stop_token left) { m_left = std::move(left); }

    bool send(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::uint64_t expected) override {
        if (!wait_until([this] { return m_in_flight < kInFlight; })) return false;
        auto place = wait_place();
        if (!place) return false;
        UniqueFd file(memfd::sealed_copy(bytes.data(), bytes.size(), "ombrix-part"));
        if (!file) {
            m_files->release(*place);
            return false;
        }
        post_to_main([slot = Slot(shared_from_this(), *place), offset, file = std::move(file), expected]() mutable {
            slot.sink->deliver(std::move(slot), offset, std::move(file), expected);
        });
        return true;
    }

    bool finish() override {
        return wait_until([this] { return m_in_flight == 0; });
    }

    bool receiving() const override {
        {
            std::lock_guard lock(m_mutex);
            if (m_broken) return false;
        }
        return page_alive();
    }

    bool wait_answer_room() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_answer_place) return true;
        }
        auto place = wait_place();
        if (!place) return false;
        std::lock_guard lock(m_mutex);
        m_answer_place = place;
        return true;
    }

    // The place that wait_answer_room() took for the answer, once.
    std::optional<PageFiles::Place> take_answer_place() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_answer_place, std::nullopt);
    }

    ~ViewPartSink() override {
        if (m_answer_place) m_files->release(*m_answer_place);
    }

private:
    static constexpr int kInFlight = 8;

    // A part's place among those in flight; given back when the page has taken the part, or when the
    // part is dropped on its way (its window closed, the program ending).
    struct Slot {
        Slot(std::shared_ptr<ViewPartSink> owner, PageFiles::Place place) : sink(std::move(owner)), place(place) {
            std::lock_guard lock(sink->m_mutex);
            ++sink->m_in_flight;
        }
        Slot(Slot&& other) noexcept : sink(std::move(other.sink)), place(other.place), taken(other.taken) {}
        ~Slot() {
            if (!sink) return;
            sink->m_files->release(place);
            std::lock_guard lock(sink->m_mutex);
            --sink->m_in_flight;
            if (!taken) sink->m_broken = true;
            else sink->m_watch.taken();
            sink->m_changed.notify_all();
        }
        std::shared_ptr<ViewPartSink> sink;
        PageFiles::Place place;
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

    // Waits for a place among the files on their way to the page, by the same rule.
    std::optional<PageFiles::Place> wait_place() {
        {
            std::lock_guard lock(m_mutex);
            m_watch.waiting();
        }
        auto place = m_files->wait_place([this] {
            if (!receiving()) return false;
            std::lock_guard lock(m_mutex);
            return !m_watch.expired(TakeWatch::Clock::now());
        });
        std::lock_guard lock(m_mutex);
        m_watch.idle();
        return place;
    }

    bool page_alive() const {
        if (m_left.stop_requested()) return false;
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
    std::shared_ptr<PageFiles> m_files;
    std::uint64_t m_call;
    std::uint64_t m_life;
    std::stop_token m_left;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_in_flight = 0;
    bool m_broken = false;
    TakeWatch m_watch;
    std::optional<PageFiles::Place> m_answer_place;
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

// Sends the answer as the reply to the call's message; answers whether it went as a memory file.
bool reply(App::Impl& app, WebKitUserMessage* message, Answer answer, SideChannel::Owner owner) {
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
    return how == pipe::kFile;
}

// Replies with the answer; a memory file goes with the place it took among those on their way, and
// keeps it until the page lets go of the file.
void send_answer(App::Impl& app, Window& window, PageFiles& files, WebKitUserMessage* message, guint64 call,
                 Answer answer, std::optional<PageFiles::Place> place) {
    bool file = reply(app, message, std::move(answer), window.native().channels->owner());
    if (!place) return;
    if (file) files.sent_answer(call, *place);
    else files.release(*place);
}

// Hands the answer to the call's message: at once, or, for a memory file while no place is free among
// the files on their way to the page's web process, in its turn. Main thread.
void deliver_answer(App::Impl& app, const std::weak_ptr<Window>& weak, const std::shared_ptr<PageFiles>& files,
                    HeldMessage held, guint64 call, Answer answer, std::optional<PageFiles::Place> place) {
    auto window = weak.lock();
    // A closed window's page is gone; the message goes unanswered with it.
    if (!window || !window->is_open()) {
        if (place) files->release(*place);
        return;
    }
    if (answer.kind == Answer::Kind::RawFile && !place) place = files->take_reserved();
    if (answer.kind == Answer::Kind::RawFile && !place) place = files->try_place();
    if (answer.kind != Answer::Kind::RawFile || place) {
        send_answer(app, *window, *files, held.get(), call, std::move(answer), place);
        return;
    }
    files->place([app = &app, weak, files, held = std::move(held), call, answer = std::move(answer)](
                     PageFiles::Place place) mutable {
        auto window = weak.lock();
        if (!window || !window->is_open()) {
            files->release(place);
            return;
        }
        send_answer(*app, *window, *files, held.get(), call, std::move(answer), place);
    });
}

// Serves one call of the page: admits it, takes its body and hands it to its command.
void serve_call(WebKitWebView* view, WebKitUserMessage* message, Window& window) {
    auto& app = window.app().impl();
    GVariant* params = webkit_user_message_get_parameters(message);
    const bool well_formed = params && g_variant_is_of_type(params, G_VARIANT_TYPE(pipe::kInvokeType));
    guint64 call = 0;
    const char *key = nullptr, *command = nullptr, *body = nullptr, *header_text = nullptr;
    gboolean raw = FALSE;
    if (well_formed) g_variant_get(params, "(t&s&s&sb&s)", &call, &key, &command, &body, &raw, &header_text);

    auto files = window.native().files;
    auto sink = std::make_shared<ViewPartSink>(window.weak_from_this(), files, call, window.native().page_life.load());
    auto responder = std::make_shared<Responder>([impl = &app, weak = window.weak_from_this(), files, sink, call,
                                                  held = HeldMessage(message)](Answer answer) mutable {
        // Copied on the answering thread: a large answer's copy would hold the main thread. The answer
        // takes its place among the files on their way before its file is made: the place it waited for
        // already, one free now, or, on a thread that may wait, one in turn; else it waits for one on the
        // main thread.
        std::optional<PageFiles::Place> place = sink->take_answer_place();
        if (!place && on_main_thread()) place = files->take_reserved();
        if (!place && (answer.kind == Answer::Kind::Raw || answer.kind == Answer::Kind::RawFile)) {
            place = files->try_place();
            if (!place && runtime::BlockingPool::on_pool_thread() && sink->wait_answer_room())
                place = sink->take_answer_place();
        }
        answer = in_memory_file(std::move(answer));
        if (place && answer.kind != Answer::Kind::RawFile) {
            files->release(*place);
            place.reset();
        }
        auto deliver = [impl, weak, files, call, held = std::move(held), answer = std::move(answer), place]() mutable {
            deliver_answer(*impl, weak, files, std::move(held), call, std::move(answer), place);
        };
        if (on_main_thread()) deliver();
        else post_to_main(std::move(deliver));
    });
    if (!well_formed) {
        responder->answer(Answer::error("the call is not well formed"));
        return;
    }
    // The body is let go of on every way out, a refusal's included.
    std::optional<BodyRelease> body_release;
    if (raw) body_release.emplace(view, message, call);
    // Nothing of the body is read for a call that would be refused: a web process showing any page can
    // send one, of any size.
    auto granted = app.admit(window, command, same_key(key, app.invoke_key));
    if (!granted) {
        responder->answer(Answer::error(std::move(granted.error())));
        return;
    }
    Headers headers = headers_of(nlohmann::json::parse(header_text, nullptr, false));
    Payload payload;
    if (raw) {
        auto bytes = take_body(UniqueFd(body_file(message)), kBodyLimit);
        if (!bytes) {
            responder->answer(Answer::error(std::move(bytes.error())));
            return;
        }
        payload = std::move(*bytes);
    } else {
        auto json = *body ? nlohmann::json::parse(body, nullptr, false) : nlohmann::json::object();
        if (json.is_discarded()) {
            responder->answer(Answer::error("the call's arguments are not valid JSON"));
            return;
        }
        payload = std::move(json);
    }
    sink->follow(responder->page_left());
    responder->set_parts(std::move(sink));
    body_release.reset();
    app.dispatch(window, command, std::move(payload), std::move(headers), std::move(*granted), std::move(responder));
}

gboolean on_view_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    std::string_view name = webkit_user_message_get_name(message);
    if (name != pipe::kInvoke && name != pipe::kReleased) return FALSE;
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    if (!window || !window->is_open()) return FALSE;
    auto files = window->native().files;
    if (name == pipe::kReleased) {
        GVariant* params = webkit_user_message_get_parameters(message);
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(pipe::kReleasedType))) {
            guint64 call = 0;
            g_variant_get(params, pipe::kReleasedType, &call);
            files->answer_released(call);
        }
        return TRUE;
    }
    // While files wait for a place, the call waits its turn behind them, with its body unread. A call
    // whose document left meanwhile is settled as the calls it left running were.
    if (files->holds_calls()) {
        files->hold([weak = window->weak_from_this(), files, generation = files->generation(), held = HeldMessage(message)] {
            auto window = weak.lock();
            if (!window || !window->is_open() || window->native().files != files || !window->native().view) return;
            if (files->generation() != generation)
                reply(window->app().impl(), held.get(), Answer::error(std::string(kPageLeftText)),
                      window->native().channels->owner());
            else
                serve_call(window->native().view, held.get(), *window);
        });
        return TRUE;
    }
    serve_call(view, message, *window);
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
