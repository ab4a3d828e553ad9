// The web process side of the page transport. The app's own page calls the host through
// `__ombrix_pipe__.invoke`, which this extension defines in the top frame of the app origin only. Each
// call goes to the host as a user message of its web view; a raw body crosses as a sealed memory file,
// and so does a raw answer, which is copied once, from the file straight into the Uint8Array the page
// receives. A large answer may come in parts while the host is still making it: the array is made at
// the size announced and filled part by part. Every call needs the invoke key, which the host hands
// to the web process at its start and never through the page.
//
// Few bodies are on their way at a time: each memory file is a descriptor in the host until the host
// has taken its bytes, so further calls with bodies wait their turn here, in the order they were made,
// each with a copy of the bytes it was made with. Answers in memory files are counted the same way by
// the host: the extension tells it when it has let go of each.
//
// A call belongs to the document that made it, also after that document has left the page: it may be
// in the back/forward cache and come back. Its answer goes to it whenever it comes; the host answers
// every call it holds once the document has left, with the answer it had or with the error that the
// page left, so nothing stays pending. Calls still waiting here for their turn when their document
// leaves never reach the host: they fail with that error at once.

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "framework/web_extension/key.hpp"
#include "framework/web_extension/memfd.hpp"
#include "framework/web_extension/protocol.hpp"

namespace {

namespace memfd = ombrix::framework::memfd;
namespace pipe = ombrix::framework::pipe;
using ombrix::framework::same_key;

constexpr std::string_view kAppOrigin = "ombrix://localhost/";
constexpr const char* kGlobal = "__ombrix_pipe__";
constexpr const char* kBodyNotSent = "the body could not be sent";
// The most raw bodies on their way to the host from this web process at a time.
constexpr std::size_t kMostBodies = 16;

WebKitWebExtension* g_extension = nullptr;
std::string g_key;

// A call waiting for its answer.
struct Call {
    guint64 page = 0;
    JSCValue* done = nullptr;   // the page's done(answerText, arrayBuffer)
    JSCValue* array = nullptr;  // the raw answer's Uint8Array while its parts arrive
    std::jthread pages;         // makes the array's pages present ahead of the parts; ends before it goes
    bool broken = false;        // a part could not be placed
};
std::unordered_map<guint64, Call> g_calls;
guint64 g_next_call = 1;
// The top frame of each page, as its latest document showed it.
std::unordered_map<guint64, WebKitFrame*> g_top_frames;

// The calls whose bodies are on their way (call → its page), until the host has taken them or answered.
std::unordered_map<guint64, guint64> g_bodies;
// The bytes of a body as the page passed them: a call takes them when it is made, as the page may
// change its array afterwards.
using Body = std::shared_ptr<const std::vector<std::uint8_t>>;
// A call with a body that waits for room among those on their way, with a copy of its bytes.
struct Waiting {
    guint64 id = 0;
    guint64 page = 0;
    Body bytes;
    std::string command;
    std::string headers;
};
std::deque<Waiting> g_waiting;
bool g_sending_waiting = false;

bool is_app_top_frame(WebKitFrame* frame) {
    if (!frame || !webkit_frame_is_main_frame(frame)) return false;
    const char* uri = webkit_frame_get_uri(frame);
    return uri && std::string_view(uri).starts_with(kAppOrigin);
}

// Whether `context` is that of the document the page's top frame shows now. The entry point is defined
// in app-origin top-frame documents alone, and a call runs in the context of the document that
// defined it, so a call from the current document is one from an app-origin document that shows. A
// document restored from the back/forward cache keeps its context, so it is served again once it shows
// (the frame's address may still name the page it came back from for a while); a document that no
// longer shows is not, nor is any other origin's, which has no entry point to call.
bool is_current_document(guint64 page_id, JSCContext* context) {
    auto top = g_top_frames.find(page_id);
    if (top == g_top_frames.end()) return false;
    JSCContext* current = webkit_frame_get_js_context_for_script_world(top->second, webkit_script_world_get_default());
    bool same = current == context;
    if (current) g_object_unref(current);
    return same;
}

void release(Call& call) {
    call.pages = {};
    if (call.done) g_object_unref(call.done);
    if (call.array) g_object_unref(call.array);
    call.done = call.array = nullptr;
}

// A Uint8Array of `size` bytes; null when the page's heap refuses the size.
JSCValue* new_array(JSCContext* context, gsize size) {
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
    if (jsc_context_get_exception(context)) {
        jsc_context_clear_exception(context);
        if (array) g_object_unref(array);
        return nullptr;
    }
    return array;
}

std::uint8_t* data_of(JSCValue* array, gsize& length) {
    return static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, &length));
}

// Moves the call's answer into a new array of `size` bytes, keeping its first `keep` bytes; false when
// the page's heap refuses the size. Only the bytes kept are made present, so that an array made at a
// larger announced size takes no memory for what never comes. The old array's helper thread ends
// before the array goes.
bool move_to_new_array(Call& call, JSCContext* context, gsize size, gsize keep) {
    JSCValue* next = new_array(context, size);
    if (!next) return false;
    gsize length = 0, next_length = 0;
    std::uint8_t* to = data_of(next, next_length);
    memfd::prepare_fresh(to, keep);
    std::memcpy(to, data_of(call.array, length), keep);
    call.pages = {};
    g_object_unref(call.array);
    call.array = next;
    return true;
}

// The first descriptor of a message, when it is a sealed memory file. Every descriptor is taken out of
// the message, so that none stays open in this process for as long as the message lives.
int sealed_file_of(WebKitUserMessage* message) {
    GUnixFDList* list = webkit_user_message_get_fd_list(message);
    if (!list || g_unix_fd_list_get_length(list) < 1) return -1;
    gint count = 0;
    gint* fds = g_unix_fd_list_steal_fds(list, &count);
    int fd = count > 0 ? fds[0] : -1;
    for (gint i = 1; i < count; ++i) close(fds[i]);
    g_free(fds);
    if (fd >= 0 && !memfd::is_sealed(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tells the host that the memory file answering call `id` is no longer open here.
void released(WebKitWebPage* page, guint64 id) {
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(pipe::kReleased, g_variant_new(pipe::kReleasedType, id)), nullptr, nullptr, nullptr);
}

// Copies a sealed file into the array at `offset`, the array first grown when the part goes past it.
bool place(Call& call, JSCContext* context, int fd, guint64 offset, guint64 expected) {
    long long size = memfd::size_of(fd);
    if (size < 0) return false;
    gsize end = gsize(offset) + gsize(size);
    gsize length = 0;
    if (!call.array) {
        call.array = new_array(context, std::max<gsize>(expected, end));
        if (!call.array) return false;
        // More parts are to come: the array's fresh memory is made present while the host makes them,
        // instead of by the copy of each part on this thread.
        std::uint8_t* data = data_of(call.array, length);
        if (end < length) call.pages = memfd::populate_ahead(data, length);
    }
    data_of(call.array, length);
    if (end > length) {
        // The answer is longer than announced: it moves into a larger array.
        if (!move_to_new_array(call, context, std::max<gsize>(end, length * 2), length)) return false;
    }
    std::uint8_t* data = data_of(call.array, length);
    memfd::prepare_fresh(data + offset, gsize(size));
    return memfd::read_at(fd, data + offset, gsize(size), 0) == size;
}

// Answers a call in its page: done(text, buffer); a null text tells the page that the call did not
// reach the host, so it may go another way: for good when the buffer is undefined (the host does not
// hear this extension), for this call alone when it is the text "refused".
void finish(guint64 id, const char* text, JSCValue* buffer) {
    auto it = g_calls.find(id);
    if (it == g_calls.end()) return;
    Call call = std::move(it->second);
    g_calls.erase(it);
    JSCContext* context = jsc_value_get_context(call.done);
    JSCValue* text_value = text ? jsc_value_new_string(context, text) : jsc_value_new_null(context);
    JSCValue* buffer_value = buffer ? JSC_VALUE(g_object_ref(buffer)) : jsc_value_new_undefined(context);
    JSCValue* result =
        jsc_value_function_call(call.done, JSC_TYPE_VALUE, text_value, JSC_TYPE_VALUE, buffer_value, G_TYPE_NONE);
    if (result) g_object_unref(result);
    jsc_context_clear_exception(context);
    g_object_unref(text_value);
    g_object_unref(buffer_value);
    release(call);
}

void fail(guint64 id, const char* text) {
    std::string json = std::string(R"({"kind":"error","value":")") + text + "\"}";
    finish(id, json.c_str(), nullptr);
}

// The call is not this extension's to carry; the page may send it by another way, where the host
// judges it.
void refuse(guint64 id) {
    auto it = g_calls.find(id);
    if (it == g_calls.end()) return;
    JSCValue* refused = jsc_value_new_string(jsc_value_get_context(it->second.done), "refused");
    finish(id, nullptr, refused);
    g_object_unref(refused);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data);

// The bytes of a typed array.
std::span<const std::uint8_t> bytes_of(JSCValue* array) {
    gsize length = 0;
    auto* data = static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(array, &length));
    return {data, jsc_value_typed_array_get_size(array)};
}

// A copy of a body that waits. Calls that wait with the same bytes as the call before them (a page
// that sends one array again and again) share that call's copy.
Body copy_of(std::span<const std::uint8_t> bytes) {
    if (!g_waiting.empty()) {
        const Body& last = g_waiting.back().bytes;
        if (last->size() == bytes.size() && std::equal(bytes.begin(), bytes.end(), last->begin())) return last;
    }
    return std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
}

// Sends a call to the host, with its body, when it has one, in a memory file of its own; false when the
// body could not be put in one.
bool send_call(WebKitWebPage* page, guint64 id, const char* command, const char* json,
               std::optional<std::span<const std::uint8_t>> body, const char* headers) {
    GUnixFDList* fds = nullptr;
    if (body) {
        int fd = memfd::sealed_copy(body->data(), body->size(), "ombrix-body");
        if (fd < 0) return false;
        fds = g_unix_fd_list_new_from_array(&fd, 1);
        g_bodies[id] = webkit_web_page_get_id(page);
    }
    GVariant* params = g_variant_new(pipe::kInvokeType, id, g_key.c_str(), command, json, gboolean(body.has_value()), headers);
    WebKitUserMessage* message = webkit_user_message_new_with_fd_list(pipe::kInvoke, params, fds);
    if (fds) g_object_unref(fds);
    webkit_web_page_send_message_to_view(page, message, nullptr, on_answer, GSIZE_TO_POINTER(gsize(id)));
    return true;
}

// Whether the document of a call still shows in its page.
bool shows(guint64 page_id, const Call& call) { return is_current_document(page_id, jsc_value_get_context(call.done)); }

// Sends the waiting calls, in order, while there is room for their bodies; one whose document has left
// fails instead. A call that fails here is answered in its page, whose script may make new calls
// meanwhile: they queue behind the rest.
void send_waiting() {
    if (g_sending_waiting) return;
    g_sending_waiting = true;
    while (!g_waiting.empty() && g_bodies.size() < kMostBodies) {
        Waiting next = g_waiting.front();
        g_waiting.pop_front();
        auto call = g_calls.find(next.id);
        WebKitWebPage* page = call == g_calls.end() ? nullptr : webkit_web_extension_get_page(g_extension, next.page);
        if (page && !shows(next.page, call->second)) fail(next.id, pipe::kPageLeftText);
        else if (page && !send_call(page, next.id, next.command.c_str(), "", std::span(*next.bytes), next.headers.c_str()))
            fail(next.id, kBodyNotSent);
    }
    g_sending_waiting = false;
}

// The host holds the call's body no more: its place goes to the next call that waits.
void release_body(guint64 id) {
    if (g_bodies.erase(id) > 0) send_waiting();
}

// The answer's ArrayBuffer of exactly `size` bytes.
JSCValue* answer_buffer(Call& call, JSCContext* context, gsize size) {
    gsize length = 0;
    if (!call.array) call.array = new_array(context, 0);
    if (!call.array) return nullptr;
    data_of(call.array, length);
    if (length != size) {
        // A shorter answer than announced: what was made before its maker stopped.
        if (size > length) return nullptr;
        if (!move_to_new_array(call, context, size, size)) return nullptr;
    }
    return jsc_value_typed_array_get_buffer(call.array);
}

// The answer to a call; whatever it is, the host holds the call's body no more.
void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    auto id = guint64(GPOINTER_TO_SIZE(data));
    struct BodyDone {
        guint64 id;
        ~BodyDone() { release_body(id); }
    } body_done{id};
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    // An answer in a memory file, whatever becomes of it here: once the reply is let go, the host hears
    // that the file is closed.
    struct FileDone {
        WebKitWebPage* page;
        guint64 id;
        bool file = false;
        ~FileDone() {
            if (file) released(page, id);
        }
    } file_done{WEBKIT_WEB_PAGE(source), id};
    if (GVariant* params = reply ? webkit_user_message_get_parameters(reply) : nullptr;
        params && g_variant_is_of_type(params, G_VARIANT_TYPE(pipe::kAnswerType))) {
        guint8 how = 0;
        g_variant_get_child(params, 1, "y", &how);
        file_done.file = how == pipe::kFile;
    }
    auto it = g_calls.find(id);
    if (it == g_calls.end()) {
        // The page that made the call has gone.
        if (reply) g_object_unref(reply);
        if (error) g_error_free(error);
        return;
    }
    if (!reply) {
        bool unheard = g_error_matches(error, WEBKIT_USER_MESSAGE_ERROR, WEBKIT_USER_MESSAGE_UNHANDLED_MESSAGE);
        g_error_free(error);
        if (unheard) finish(id, nullptr, nullptr);
        else fail(id, "the call's answer was lost");
        return;
    }
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(pipe::kAnswerType))) {
        g_object_unref(reply);
        fail(id, "the call's answer was not understood");
        return;
    }
    const char* text = nullptr;
    guint8 how = 0;
    guint64 size = 0;
    g_variant_get(params, "(&syt)", &text, &how, &size);
    Call& call = it->second;
    JSCContext* context = jsc_value_get_context(call.done);
    if (how == pipe::kText) {
        finish(id, text, nullptr);
    } else if (how == pipe::kFile) {
        int fd = sealed_file_of(reply);
        bool placed = fd >= 0 && memfd::size_of(fd) == (long long)size &&
                      (size == 0 || place(call, context, fd, 0, size));
        if (fd >= 0) close(fd);
        JSCValue* buffer = placed ? answer_buffer(call, context, gsize(size)) : nullptr;
        if (buffer) {
            finish(id, text, buffer);
            g_object_unref(buffer);
        } else {
            fail(id, "the raw answer could not be taken");
        }
    } else {
        JSCValue* buffer = call.broken ? nullptr : answer_buffer(call, context, gsize(size));
        if (buffer) {
            finish(id, text, buffer);
            g_object_unref(buffer);
        } else {
            fail(id, "the raw answer could not be taken");
        }
    }
    g_object_unref(reply);
}

// __ombrix_pipe__.invoke(key, command, jsonText, bytes, headersText, done)
JSCValue* pipe_invoke(GPtrArray* args, gpointer data) {
    auto page_id = guint64(GPOINTER_TO_SIZE(data));
    JSCContext* context = jsc_context_get_current();
    if (args->len != 6 || !jsc_value_is_function(JSC_VALUE(args->pdata[5]))) return jsc_value_new_undefined(context);
    auto arg = [&](guint i) { return JSC_VALUE(args->pdata[i]); };

    guint64 id = g_next_call++;
    g_calls[id] = Call{page_id, JSC_VALUE(g_object_ref(arg(5)))};

    // Only the current document of the page's top frame, with the key.
    WebKitWebPage* page = webkit_web_extension_get_page(g_extension, page_id);
    bool allowed = page && is_current_document(page_id, context) && jsc_value_is_string(arg(0));
    if (allowed) {
        char* key = jsc_value_to_string(arg(0));
        allowed = same_key(key, g_key);
        g_free(key);
    }
    if (!allowed || !jsc_value_is_string(arg(1))) {
        refuse(id);
        return jsc_value_new_undefined(context);
    }

    JSCValue* body = jsc_value_is_typed_array(arg(3)) ? arg(3) : nullptr;
    char* command = jsc_value_to_string(arg(1));
    char* json = jsc_value_is_string(arg(2)) ? jsc_value_to_string(arg(2)) : g_strdup("");
    char* headers = jsc_value_is_string(arg(4)) ? jsc_value_to_string(arg(4)) : g_strdup("{}");
    std::optional<std::span<const std::uint8_t>> bytes;
    if (body) bytes = bytes_of(body);
    if (bytes && (!g_waiting.empty() || g_bodies.size() >= kMostBodies)) {
        // A copy the process has no memory for fails this call alone.
        try {
            g_waiting.push_back({id, page_id, copy_of(*bytes), command, headers});
        } catch (const std::bad_alloc&) {
            fail(id, kBodyNotSent);
        }
    } else if (!send_call(page, id, command, json, bytes, headers)) {
        fail(id, kBodyNotSent);
    }
    g_free(command);
    g_free(json);
    g_free(headers);
    return jsc_value_new_undefined(context);
}

// A part of a raw answer, before the answer itself; or the host's word that it took a call's body.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
    std::string_view name = webkit_user_message_get_name(message);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (name == pipe::kTaken) {
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(pipe::kTakenType))) {
            guint64 id = 0;
            g_variant_get(params, pipe::kTakenType, &id);
            auto it = g_bodies.find(id);
            if (it != g_bodies.end() && it->second == webkit_web_page_get_id(page)) release_body(id);
        }
        webkit_user_message_send_reply(message, webkit_user_message_new(pipe::kTaken, nullptr));
        return TRUE;
    }
    if (name != pipe::kPart) return FALSE;
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(pipe::kPartType))) {
        guint64 id = 0, offset = 0, expected = 0;
        g_variant_get(params, pipe::kPartType, &id, &offset, &expected);
        auto it = g_calls.find(id);
        if (it != g_calls.end() && it->second.page == webkit_web_page_get_id(page) && !it->second.broken) {
            int fd = sealed_file_of(message);
            Call& call = it->second;
            if (fd < 0 || !place(call, jsc_value_get_context(call.done), fd, offset, expected)) call.broken = true;
            if (fd >= 0) close(fd);
        }
    }
    webkit_user_message_send_reply(message, webkit_user_message_new(pipe::kPart, nullptr));
    return TRUE;
}


// The page itself goes: its calls, those on their way and those that wait, are answered nowhere.
// The bodies on their way keep their places until the host has taken them.
void forget_page(guint64 page_id) {
    for (auto it = g_calls.begin(); it != g_calls.end();) {
        if (it->second.page == page_id) {
            release(it->second);
            it = g_calls.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(g_waiting, [&](const Waiting& waiting) { return waiting.page == page_id; });
}

// The page shows another document: the calls of the one that left that still wait for their turn
// never reach the host, and fail. Those the host has keep waiting for its answer.
void document_left(guint64 page_id) {
    std::vector<guint64> left;
    std::erase_if(g_waiting, [&](const Waiting& waiting) {
        auto call = g_calls.find(waiting.id);
        if (waiting.page != page_id || (call != g_calls.end() && shows(page_id, call->second))) return false;
        left.push_back(waiting.id);
        return true;
    });
    // Failed after the queue is put right: their callbacks may make new calls, which queue as usual.
    for (guint64 id : left) fail(id, pipe::kPageLeftText);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    guint64 page_id = webkit_web_page_get_id(page);
    if (auto& top = g_top_frames[page_id]; top != frame) {
        if (top) g_object_unref(top);
        top = WEBKIT_FRAME(g_object_ref(frame));
    }
    document_left(page_id);
    if (!is_app_top_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    JSCValue* object = jsc_value_new_object(context, nullptr, nullptr);
    JSCValue* invoke = jsc_value_new_function_variadic(context, "invoke", G_CALLBACK(pipe_invoke),
                                                       GSIZE_TO_POINTER(gsize(page_id)), nullptr, JSC_TYPE_VALUE);
    jsc_value_object_define_property_data(object, "invoke", JSCValuePropertyFlags(0), invoke);
    JSCValue* global = jsc_context_get_global_object(context);
    jsc_value_object_define_property_data(global, kGlobal, JSCValuePropertyFlags(0), object);
    g_object_unref(global);
    g_object_unref(invoke);
    g_object_unref(object);
    g_object_unref(context);
}

// The page itself goes: no answer or word of its calls comes any more.
void on_page_gone(gpointer data, GObject*) {
    auto page_id = guint64(GPOINTER_TO_SIZE(data));
    forget_page(page_id);
    if (auto top = g_top_frames.find(page_id); top != g_top_frames.end()) {
        g_object_unref(top->second);
        g_top_frames.erase(top);
    }
    std::erase_if(g_bodies, [&](const auto& body) { return body.second == page_id; });
    send_waiting();
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
    g_object_weak_ref(G_OBJECT(page), on_page_gone, GSIZE_TO_POINTER(gsize(webkit_web_page_get_id(page))));
}

}  // namespace

extern "C" G_MODULE_EXPORT __attribute__((visibility("default"))) void
webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension, const GVariant* data) {
    auto* value = const_cast<GVariant*>(data);
    // Without the key nothing is offered: the page keeps its other ways to the host.
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return;
    g_key = g_variant_get_string(value, nullptr);
    if (g_key.empty()) return;
    g_extension = extension;
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
