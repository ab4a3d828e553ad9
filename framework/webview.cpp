// Web views: the app and asset schemes, the IPC endpoints, page scripts and the navigation policy.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>

#include <gio/gunixinputstream.h>

#include <fmt/format.h>

#include "base/folders/files.hpp"
#include "base/json/json.hpp"
#include "base/utf8/utf8.hpp"
#include "framework/native.hpp"
#include "framework/page_script.hpp"
#include "framework/web_extension/memfd.hpp"

namespace ombrix::framework {

namespace {

constexpr std::string_view kAppOrigin = "ombrix://localhost";
constexpr std::string_view kIpcPath = "/__ombrix_ipc__/";
// The plain route of a side-channel ticket whose transfer was refused.
constexpr std::string_view kTicketPath = "/__ombrix_ticket__/";
constexpr const char* kMessageHandler = "__ombrix_ipc__";
// The page's word on its channels: "<key> <channel> <bytes taken>" or "<key> <channel> fail".
constexpr const char* kFlowHandler = "__ombrix_flow__";
constexpr std::string_view kAnswerNotUtf8 = "The answer holds text that isn't valid UTF-8: {}";

std::string percent_decode(std::string_view text) {
    char* decoded = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
    if (!decoded) return {};
    std::string out(decoded);
    g_free(decoded);
    return out;
}

GBytes* bytes_of(Bytes bytes) {
    auto* owned = new Bytes(std::move(bytes));
    return g_bytes_new_with_free_func(owned->data(), owned->size(), [](gpointer p) { delete static_cast<Bytes*>(p); }, owned);
}

GBytes* bytes_of(std::string text) {
    return bytes_of(Bytes(text.begin(), text.end()));
}

// Answers a request with a stream of `size` bytes; the header map itself carries the type, or
// streaming WebAssembly compilation refuses it.
void finish_stream(WebKitURISchemeRequest* request, int status, std::string_view content_type, GInputStream* stream,
                   gint64 size, const Headers& extra) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    for (auto& [name, value] : extra) soup_message_headers_replace(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void finish(WebKitURISchemeRequest* request, int status, std::string_view content_type, GBytes* body,
            Headers extra = {}) {
    finish_stream(request, status, content_type, g_memory_input_stream_new_from_bytes(body),
                  gint64(g_bytes_get_size(body)), extra);
    g_bytes_unref(body);
}

void finish_not_found(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

Headers request_headers(WebKitURISchemeRequest* request) {
    Headers out;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    if (!headers) return out;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        std::string lower(name);
        for (char& c : lower) c = char(g_ascii_tolower(c));
        out.emplace_back(std::move(lower), value);
    }
    return out;
}

// The request's body, read up to `limit` bytes; a longer one fails with body_too_large_text().
Result<Bytes> read_body(WebKitURISchemeRequest* request, std::uint64_t limit) {
    Bytes body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    std::size_t used = 0;
    bool too_large = false;
    body.resize(64 * 1024);
    while (true) {
        if (used == body.size()) body.resize(body.size() * 2);
        gssize n = g_input_stream_read(stream, body.data() + used, body.size() - used, nullptr, nullptr);
        if (n <= 0) break;
        used += std::size_t(n);
        if (used > limit) {
            too_large = true;
            break;
        }
    }
    g_object_unref(stream);
    if (too_large) return fail(body_too_large_text(limit));
    body.resize(used);
    return body;
}

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (auto& [key, value] : headers)
        if (key == name) return std::string_view(value);
    return std::nullopt;
}

// ---- IPC over the app scheme -----------------------------------------------------------------

void answer_request(App::Impl& app, WebKitURISchemeRequest* request, Answer answer, SideChannel::Owner owner) {
    answer = App::Impl::file_as_bytes(std::move(answer));
    // A request answered after its handler returned is held to CORS even on its own origin, so every
    // answer names the app origin, and exposes the header that tells the page what kind it is.
    auto headers = [](const char* kind) {
        return Headers{{"Ombrix-Answer", kind},
                       {"Cache-Control", "no-store"},
                       {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                       {"Access-Control-Expose-Headers", "Ombrix-Answer"}};
    };
    switch (answer.kind) {
    case Answer::Kind::Json:
    case Answer::Kind::Error:
    case Answer::Kind::JsonText: {
        auto text = answer_text(std::move(answer));
        finish(request, 200, "application/json", bytes_of(std::move(text.value)), headers(text.kind));
        break;
    }
    case Answer::Kind::RawParts:
    case Answer::Kind::RawFile:
        // Only the memory-file transport sends answers in parts; files were read into bytes above.
        finish(request, 200, "application/json", bytes_of(nlohmann::json("the answer was sent in parts").dump()),
               headers("error"));
        break;
    case Answer::Kind::Raw: {
        auto message = app.raw_message(std::move(answer.bytes), owner);
        if (message.contains("tickets")) {
            finish(request, 200, "application/json", bytes_of(message["tickets"].dump()), headers("ticket"));
        } else {
            gsize size = 0;
            guchar* raw = g_base64_decode(message["raw"].get_ref<const std::string&>().c_str(), &size);
            finish(request, 200, "application/octet-stream", g_bytes_new_take(raw, size), headers("raw"));
        }
        break;
    }
    }
}

void handle_ipc(App::Impl& app, Window& window, WebKitURISchemeRequest* request, std::string_view path) {
    std::string name = percent_decode(path.substr(kIpcPath.size()));
    Headers headers = request_headers(request);
    bool key_ok = false;
    if (auto key = find_header(headers, "ombrix-invoke-key")) key_ok = same_key(*key, app.invoke_key);
    std::erase_if(headers, [](auto& h) { return h.first == "ombrix-invoke-key"; });
    auto granted = app.admit(window, name, key_ok);

    g_object_ref(request);
    auto responder = std::make_shared<Responder>(
        [impl = &app, weak = window.weak_from_this(), request](Answer answer) mutable {
            auto deliver = [impl, weak, request, answer = std::move(answer)]() mutable {
                if (auto w = weak.lock(); w && w->is_open())
                    answer_request(*impl, request, std::move(answer), w->native().channels->owner());
                g_object_unref(request);
            };
            if (on_main_thread()) deliver();
            else post_to_main(std::move(deliver));
        });

    // A call that is refused is answered before anything of its body is read.
    if (!granted) {
        responder->answer(Answer::error(std::move(granted.error())));
        return;
    }
    auto body = read_body(request, kBodyLimit);
    if (!body) {
        responder->answer(Answer::error(std::move(body.error())));
        return;
    }
    auto type = find_header(headers, "content-type");
    Payload payload;
    if (type && type->starts_with("application/octet-stream")) {
        payload = std::move(*body);
    } else {
        auto json = body->empty() ? nlohmann::json::object() : nlohmann::json::parse(*body, nullptr, false);
        if (json.is_discarded()) {
            responder->answer(Answer::error("the call's arguments are not valid JSON"));
            return;
        }
        payload = std::move(json);
    }
    app.dispatch(window, std::move(name), std::move(payload), std::move(headers), std::move(*granted),
                 std::move(responder));
}

// A ticket's part through the app scheme, for the app's own page (its invoke key) when the loopback
// transfer was refused. Slower, but no other local user can stand in its way.
void handle_ticket(App::Impl& app, WebKitURISchemeRequest* request, std::string_view path) {
    auto headers = request_headers(request);
    auto key = find_header(headers, "ombrix-invoke-key");
    auto part = key && same_key(*key, app.invoke_key) && app.side_channel
                    ? app.side_channel->redeem(std::string(path.substr(kTicketPath.size())))
                    : std::nullopt;
    if (!part) {
        finish_not_found(request);
        return;
    }
    // The bytes stay where they are; the answer holds them until it is sent.
    auto* held = new std::shared_ptr<const Bytes>(std::move(part->bytes));
    GBytes* body = g_bytes_new_with_free_func((*held)->data() + part->offset, part->length,
                                              [](gpointer data) { delete static_cast<std::shared_ptr<const Bytes>*>(data); },
                                              held);
    finish(request, 200, "application/octet-stream", body,
           Headers{{"Cache-Control", "no-store"}, {"Access-Control-Allow-Origin", std::string(kAppOrigin)}});
}

// ---- the app scheme --------------------------------------------------------------------------

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<App::Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request);
    if (!uri.starts_with(std::string(kAppOrigin) + "/")) {
        finish_not_found(request);
        return;
    }
    if (path.starts_with(kTicketPath) && app.window_of(webkit_uri_scheme_request_get_web_view(request))) {
        handle_ticket(app, request, path);
        return;
    }
    if (path.starts_with(kIpcPath)) {
        auto window = app.window_of(webkit_uri_scheme_request_get_web_view(request));
        std::string_view method = webkit_uri_scheme_request_get_http_method(request);
        if (!window || method != "POST") {
            finish_not_found(request);
            return;
        }
        handle_ipc(app, *window, request, path);
        return;
    }
    auto asset = app.assets->get(percent_decode(path));
    if (!asset) {
        finish_not_found(request);
        return;
    }
    finish(request, 200, asset->mime, bytes_of(std::move(asset->bytes)),
           Headers{{"Access-Control-Allow-Origin", std::string(kAppOrigin)}});
}

// ---- the asset scheme: admitted local files, with HTTP ranges --------------------------------

struct ByteRange {
    std::uint64_t first, last;
};

// Reads "bytes=a-b", "bytes=a-" and "bytes=-n"; answers none for anything else.
std::optional<ByteRange> parse_range(std::string_view text, std::uint64_t size) {
    if (!text.starts_with("bytes=") || size == 0) return std::nullopt;
    text.remove_prefix(6);
    auto dash = text.find('-');
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s, std::uint64_t& out) {
        auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), out);
        return error == std::errc() && end == s.data() + s.size() && !s.empty();
    };
    std::uint64_t a = 0, b = 0;
    auto left = text.substr(0, dash), right = text.substr(dash + 1);
    if (left.empty()) {
        if (!number(right, b) || b == 0) return std::nullopt;
        return ByteRange{size - std::min(b, size), size - 1};
    }
    if (!number(left, a) || a >= size) return std::nullopt;
    if (right.empty()) return ByteRange{a, size - 1};
    if (!number(right, b) || b < a) return std::nullopt;
    return ByteRange{a, std::min(b, size - 1)};
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
    auto& app = *static_cast<App::Impl*>(data);
    // A file named through a link or with `.`/`..` parts is the file that was admitted under its
    // resolved form; what is opened is the resolved file that the check passed.
    std::string path = App::Impl::resolved_asset_path(percent_decode(webkit_uri_scheme_request_get_path(request)));
    {
        std::lock_guard lock(app.asset_mutex);
        if (!app.asset_files.contains(path)) {
            finish_not_found(request);
            return;
        }
    }
    // Only a regular file, opened without waiting: a FIFO put at the admitted path would hold this thread.
    auto file = folders::open_regular(AT_FDCWD, path, O_RDONLY);
    if (!file) {
        finish_not_found(request);
        return;
    }
    int fd = file->fd.release();
    std::uint64_t size = file->size;
    auto headers = request_headers(request);
    Headers extra{{"Accept-Ranges", "bytes"},
                  {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
                  {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"}};
    auto type = mime_for(path);
    auto range_text = find_header(headers, "range");
    if (!range_text) {
        finish_stream(request, 200, type, g_unix_input_stream_new(fd, TRUE), gint64(size), extra);
        return;
    }
    auto range = parse_range(*range_text, size);
    if (!range) {
        close(fd);
        extra.emplace_back("Content-Range", fmt::format("bytes */{}", size));
        finish(request, 416, type, bytes_of(std::string()), extra);
        return;
    }
    // An open-ended range is answered in pieces of at most 8 MiB; media players ask for the rest.
    std::uint64_t last = std::min(range->last, range->first + (8u << 20) - 1);
    Bytes bytes(last - range->first + 1);
    ssize_t n = pread(fd, bytes.data(), bytes.size(), off_t(range->first));
    close(fd);
    if (n < 0) {
        finish_not_found(request);
        return;
    }
    bytes.resize(std::size_t(n));
    extra.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->first + bytes.size() - 1, size));
    finish(request, 206, type, bytes_of(std::move(bytes)), extra);
}

// ---- the fallback transport: a script-message handler with a reply ---------------------------

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<Window>*>(data);
    auto window = weak->lock();
    if (!window || !window->is_open() || !jsc_value_is_string(value)) return FALSE;
    char* text = jsc_value_to_string(value);
    auto message = nlohmann::json::parse(text, nullptr, false);
    g_free(text);
    auto& app = window->app().impl();

    webkit_script_message_reply_ref(reply);
    auto responder = std::make_shared<Responder>([impl = &app, weak = window->weak_from_this(), reply](Answer answer) mutable {
        auto deliver = [impl, weak, reply, answer = std::move(answer)]() mutable {
            auto window = weak.lock();
            auto owner = window ? window->native().channels->owner() : SideChannel::Owner{};
            std::string text = impl->message_text(std::move(answer), owner);
            JSCValue* result = jsc_value_new_string(impl->jsc, text.c_str());
            webkit_script_message_reply_return_value(reply, result);
            g_object_unref(result);
            webkit_script_message_reply_unref(reply);
        };
        if (on_main_thread()) deliver();
        else post_to_main(std::move(deliver));
    });

    if (message.is_discarded() || !message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
        responder->answer(Answer::error("the call is not well formed"));
        return TRUE;
    }
    bool key_ok = message.contains("key") && message["key"].is_string() &&
                  same_key(message["key"].get_ref<const std::string&>(), app.invoke_key);
    std::string name = message["cmd"].get<std::string>();
    auto granted = app.admit(*window, name, key_ok);
    if (!granted) {
        responder->answer(Answer::error(std::move(granted.error())));
        return TRUE;
    }
    Headers headers = message.contains("headers") ? headers_of(message["headers"]) : Headers{};
    Payload payload;
    if (message.contains("raw") && message["raw"].is_string()) {
        const auto& text = message["raw"].get_ref<const std::string&>();
        // Base64 holds three bytes in four characters, less one for each "=" at the end: the decoded size
        // is known before decoding.
        std::uint64_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
        if (std::uint64_t(text.size()) / 4 * 3 - std::min<std::uint64_t>(padding, text.size() / 4 * 3) > kBodyLimit) {
            responder->answer(Answer::error(body_too_large_text()));
            return TRUE;
        }
        gsize size = 0;
        guchar* raw = g_base64_decode(text.c_str(), &size);
        payload = Bytes(raw, raw + size);
        g_free(raw);
    } else {
        payload = message.value("body", nlohmann::json::object());
    }
    app.dispatch(*window, std::move(name), std::move(payload), std::move(headers), std::move(*granted),
                 std::move(responder));
    return TRUE;
}

// ---- channel acknowledgements -----------------------------------------------------------------

// Taken on the main thread as it arrives, never behind queued work: a sender waiting for room is woken
// from here.
gboolean on_flow_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    if (!window || !window->is_open() || !jsc_value_is_string(value)) return FALSE;
    char* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    auto& app = window->app().impl();
    JSCValue* nothing = jsc_value_new_undefined(app.jsc);
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);

    // The key alone admits the word: the view's address may already name a page it is on its way to
    // while the app's document still runs and takes its messages, and what that document took counts.
    auto first = text.find(' ');
    auto second = first == std::string::npos ? std::string::npos : text.find(' ', first + 1);
    if (second == std::string::npos || !same_key(std::string_view(text).substr(0, first), app.invoke_key)) return TRUE;
    std::string_view id_text = std::string_view(text).substr(first + 1, second - first - 1);
    std::string_view what = std::string_view(text).substr(second + 1);
    std::uint32_t id = 0;
    if (auto [end, error] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
        error != std::errc() || end != id_text.data() + id_text.size())
        return TRUE;
    if (what == "fail") {
        window->native().channels->failed(id);
        return TRUE;
    }
    std::uint64_t taken = 0;
    if (auto [end, error] = std::from_chars(what.data(), what.data() + what.size(), taken);
        error == std::errc() && end == what.data() + what.size())
        window->native().channels->taken(id, taken);
    return TRUE;
}

// ---- navigation policy -----------------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    auto* weak = static_cast<std::weak_ptr<Window>*>(data);
    auto window = weak->lock();
    if (!window) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool allowed = window->app().impl().navigation_allowed(*window, uri ? uri : "");
    // A request for a new window is only ever asked about: the framework opens no windows for pages.
    if (!allowed || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// window.open() asks for a web view directly; the navigation hook hears of it, and none is given.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* weak = static_cast<std::weak_ptr<Window>*>(data);
    if (auto window = weak->lock()) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        window->app().impl().navigation_allowed(*window, uri ? uri : "");
    }
    return nullptr;
}

// ---- the web process ---------------------------------------------------------------------------

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto window = static_cast<std::weak_ptr<Window>*>(data)->lock();
    if (!window || !window->is_open()) return;
    const char* how = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "it crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it went over its memory limit"
                                                                           : "it was ended";
    window->app().impl().page_ended(*window, how);
}

void free_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<Window>*>(data); }

}  // namespace

bool is_app_url(std::string_view url) {
    return url.starts_with(kAppOrigin) && (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

Headers headers_of(const nlohmann::json& object) {
    Headers headers;
    if (!object.is_object()) return headers;
    for (auto& [name, v] : object.items())
        if (v.is_string()) {
            std::string lower = name;
            for (char& c : lower) c = char(g_ascii_tolower(c));
            headers.emplace_back(std::move(lower), v.get<std::string>());
        }
    return headers;
}

Answer App::Impl::file_as_bytes(Answer answer) {
    if (answer.kind != Answer::Kind::RawFile) return answer;
    Bytes bytes;
    if (!answer.file || !*answer.file || !memfd::read_whole(answer.file->get(), bytes))
        return Answer::error("the answer's file could not be read");
    return Answer::raw(std::move(bytes));
}

std::string App::Impl::message_text(Answer answer, SideChannel::Owner owner) {
    answer = file_as_bytes(std::move(answer));
    switch (answer.kind) {
    case Answer::Kind::Raw: {
        auto raw = raw_message(std::move(answer.bytes), owner);
        return (raw.contains("tickets") ? nlohmann::json{{"kind", "ticket"}, {"value", raw["tickets"]}}
                                        : nlohmann::json{{"kind", "raw"}, {"value", raw["raw"]}})
            .dump();
    }
    case Answer::Kind::RawParts:
    case Answer::Kind::RawFile: return nlohmann::json{{"kind", "error"}, {"value", "the answer was sent in parts"}}.dump();
    case Answer::Kind::Json:
    case Answer::Kind::Error:
    case Answer::Kind::JsonText: break;
    }
    auto text = answer_text(std::move(answer));
    return fmt::format(R"({{"kind":"{}","value":{}}})", text.kind, text.value);
}

AnswerText answer_text(Answer answer) {
    const char* kind = answer.kind == Answer::Kind::Error ? "error" : "json";
    if (answer.kind == Answer::Kind::JsonText) {
        if (auto fault = utf8::find_error(answer.text))
            return {"error", nlohmann::json(fmt::format(kAnswerNotUtf8, fault->text())).dump()};
        return {kind, std::move(answer.text)};
    }
    // A text that isn't UTF-8 cannot be written; the strict writer says so by throwing, which must never
    // reach the main loop. A result is refused, naming the text; an error still says what it says.
    try {
        return {kind, answer.value.dump()};
    } catch (const nlohmann::json::exception&) {
    }
    if (answer.kind == Answer::Kind::Error) return {kind, json::shown(answer.value).dump()};
    const std::string* bad = json::find_not_utf8(answer.value);
    return {"error", nlohmann::json(fmt::format(kAnswerNotUtf8, utf8::shown(bad ? *bad : std::string()))).dump()};
}

std::string page_json(const nlohmann::json& value) {
    try {
        return value.dump();
    } catch (const nlohmann::json::exception&) {
        return json::shown(value).dump();
    }
}

std::string page_json_text(std::string text) {
    // Invalid bytes can only stand inside the text's strings, where the replacement character keeps it JSON.
    if (utf8::find_error(text)) return utf8::to_lossy(text);
    return text;
}

std::shared_ptr<Window> App::Impl::window_of(WebKitWebView* view) const {
    std::lock_guard lock(windows_mutex);
    for (auto& [label, window] : windows)
        if (window->native().view == view) return window;
    return nullptr;
}

void register_schemes(App::Impl& app, WebKitWebContext* context) {
    // Both schemes are secure and CORS-enabled, and both local: registering only one of them as local
    // breaks fetches between them.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"ombrix", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
        webkit_security_manager_register_uri_scheme_as_local(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "ombrix", on_app_request, &app, nullptr);
    webkit_web_context_register_uri_scheme(context, "asset", on_asset_request, &app, nullptr);
    connect_web_extensions(app, context);
}

WebKitWebView* create_web_view(App::Impl& app, Window& window) {
    const auto& config = window.native().config;
    WebKitUserContentManager* content = webkit_user_content_manager_new();

    std::string script = page_script(app.invoke_key, config.label, app.page_lines, app.page_interfaces);
    for (auto& key : app.plugin_order)
        if (auto& plugin = app.plugins.at(key); !plugin.page_script.empty())
            script += "\nif (window.__OMBRIX__) {\n" + plugin.page_script + "\n}\n";
    // Only the app origin's top frame receives the scripts, and with them the invoke key.
    const char* allow[] = {"ombrix://localhost/*", nullptr};
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);

    // Each handler hears only its own messages.
    auto detailed = [](const char* handler) { return std::string("script-message-with-reply-received::") + handler; };
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    g_signal_connect_data(content, detailed(kMessageHandler).c_str(), G_CALLBACK(on_script_message),
                          new std::weak_ptr<Window>(window.weak_from_this()), free_weak, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kFlowHandler, nullptr);
    g_signal_connect_data(content, detailed(kFlowHandler).c_str(), G_CALLBACK(on_flow_message),
                          new std::weak_ptr<Window>(window.weak_from_this()), free_weak, GConnectFlags(0));

    WebKitSettings* settings = webkit_settings_new();
    // New-window requests always reach the navigation hook; no window is ever opened for them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    if (!config.user_agent.empty()) webkit_settings_set_user_agent(settings, config.user_agent.c_str());
    webkit_settings_set_enable_javascript(settings, !config.scripts_disabled);
    webkit_settings_set_enable_developer_extras(settings, config.devtools);

    WebKitWebContext* context = app.context;
    if (config.incognito) {
        // An incognito window gets a context whose data lives only in memory, with the same schemes.
        if (!app.incognito_context) {
            WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
            app.incognito_context = webkit_web_context_new_with_website_data_manager(data);
            g_object_unref(data);
            register_schemes(app, app.incognito_context);
        }
        context = app.incognito_context;
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              content, "settings", settings, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    if (!config.background_color.empty()) {
        GdkRGBA color;
        if (gdk_rgba_parse(&color, config.background_color.c_str())) webkit_web_view_set_background_color(view, &color);
    }
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide_policy),
                          new std::weak_ptr<Window>(window.weak_from_this()), free_weak, GConnectFlags(0));
    g_signal_connect_data(view, "create", G_CALLBACK(on_create), new std::weak_ptr<Window>(window.weak_from_this()),
                          free_weak, GConnectFlags(0));
    g_signal_connect_data(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                          new std::weak_ptr<Window>(window.weak_from_this()), free_weak, GConnectFlags(0));
    connect_pipe(view, window);
    return view;
}

void eval_in_app_page(Window& window, const std::string& script) {
    auto* view = window.native().view;
    if (!view) return;
    // Host data goes only to the app's own pages, never to an outside page the window navigated to: the
    // view's address says where it is going, the script's own test where it runs.
    const char* uri = webkit_web_view_get_uri(view);
    if (!uri || !is_app_url(uri)) return;
    std::string guarded = fmt::format("if ({}) {{\n{}\n}}", kInAppDocument, script);
    webkit_web_view_evaluate_javascript(view, guarded.c_str(), gssize(guarded.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace ombrix::framework
