/*
 * Builds plugins whose commands the pages call, all working on the state of one HostPlugins
 * object. For plugins made with command_plugin, a single dispatch body receives the command name,
 * reads the arguments out of the call and answers it with JSON, raw bytes or an error text. File
 * operations and the waiting parts of an HTTP fetch go to a worker pool through run_blocking,
 * which takes the call along; the other commands answer before they return. The fs plugin's setup
 * fills m_fs_scope, which file commands and persisted-scope need, so fs must be set up first. The
 * plugins here hold the object through shared pointers, except single-instance, which holds a weak
 * one.
 */
#include "framework/plugins/host/host_plugins.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/folders/folders.hpp"
#include "base/main_thread.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "framework/answer_buffer.hpp"
#include "framework/plugins/opener/opener.hpp"
#include "framework/plugins/page_interfaces/page_interfaces.hpp"
#include "framework/plugins/persisted_scope/persisted_scope.hpp"
#include "framework/plugins/resources/resource_table.hpp"

namespace ombrix::plugins {

using framework::CommandCall;
using framework::GrantedScopes;
using framework::Plugin;
using framework::PluginCall;
using nlohmann::json;

// Completes the type behind m_workers. The constructor and destructor that create and reset it
// have to stay below this definition, because a unique_ptr cannot delete an incomplete type.
struct HostPlugins::Workers {
    runtime::BlockingPool pool;
};

namespace {

// Argument readers over a call's JSON payload, with the texts every command argument fails with.
std::string invalid(const CommandCall& call, std::string_view key, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, call.name(), cause);
}

// Returns null when the payload is absent, is not an object or lacks the key. A key whose value is
// JSON null still gives a pointer, so callers that treat null as absent must test for it. The
// pointer leads into the call's own payload and must not be used once the call is gone.
const json* find_arg(const CommandCall& call, std::string_view key) {
    auto* payload = call.json();
    if (!payload || !payload->is_object()) return nullptr;
    auto it = payload->find(key);
    return it == payload->end() ? nullptr : &*it;
}

// Checks presence, not type: an explicit null passes here and is turned down by the type check of
// text_arg or u32_arg.
Result<const json*> required(const CommandCall& call, std::string_view key) {
    auto* value = find_arg(call, key);
    if (!value) return fail(invalid(call, key, fmt::format("command {} missing required key {}", call.name(), key)));
    return value;
}

Result<std::string> text_arg(const CommandCall& call, std::string_view key) {
    auto* value = TRY(required(call, key));
    if (!value->is_string()) return fail(invalid(call, key, fmt::format("invalid type: {}, expected a string", value->type_name())));
    return value->get<std::string>();
}

// Accepts whole, non-negative JSON numbers up to 4294967295. The value is compared as 64 bits
// before narrowing, so 4294967296 is refused instead of wrapping to 0; -1 and 3.0 fail because
// they are not stored as unsigned numbers.
Result<std::uint32_t> u32_arg(const CommandCall& call, std::string_view key) {
    auto* value = TRY(required(call, key));
    if (!value->is_number_unsigned() || value->get<std::uint64_t>() > UINT32_MAX)
        return fail(invalid(call, key, fmt::format("invalid type: {}, expected u32", value->type_name())));
    return value->get<std::uint32_t>();
}

// An options object: absent and null read as empty; anything else but an object is refused.
Result<json> options_arg(const CommandCall& call) {
    auto* value = find_arg(call, "options");
    if (!value || value->is_null()) return json::object();
    if (!value->is_object()) return fail(invalid(call, "options", fmt::format("invalid type: {}, expected a map", value->type_name())));
    return *value;
}

// A value of the wrong type is not an error: {"append": 1} reads as the fallback, just as a
// missing key does.
bool flag(const json& options, const char* key, bool fallback = false) {
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// No value means the caller named no usable mode, which leaves the choice to the file operation.
// The mask keeps the permission, setuid, setgid and sticky bits and drops file-type bits: 33188
// (octal 100644) becomes octal 644.
std::optional<unsigned> mode(const json& options) {
    auto it = options.find("mode");
    if (it == options.end() || !it->is_number_unsigned()) return std::nullopt;
    return static_cast<unsigned>(it->get<std::uint64_t>() & 07777);
}

// Percent escapes in a header value, which is how the page sends paths beside a raw body.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape counts only if two hex digits follow within the text; otherwise the percent
        // sign is copied as it stands. So "a%20b" gives "a b", while "100%" and "%zz" stay
        // unchanged. The unsigned char casts are needed because isxdigit is undefined for negative
        // values.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            // Together with the loop's own step this passes the whole escape, so decoded output is
            // not decoded again: "%2541" becomes "%41", not "A".
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The view borrows the call's body without copying, so it is valid only while the call is alive. A
// call without bytes gives an empty view, the same as an empty body.
std::string_view bytes_view(const CommandCall& call) {
    auto* bytes = call.bytes();
    if (!bytes) return {};
    return {reinterpret_cast<const char*>(bytes->data()), bytes->size()};
}

// Turns a Result into the call's answer: the error text on failure, null for a success without a
// value, and otherwise the value converted to JSON. The constexpr branch keeps the dereference
// from being compiled for void results.
template <class T>
void answer(const CommandCall& call, const Result<T>& result) {
    if (!result) call.answer_error(result.error());
    else if constexpr (std::is_void_v<T>) call.answer_json(nullptr);
    else call.answer_json(json(*result));
}

// Every scope the call was granted, command scopes first, as URL scopes.
Result<http::UrlScope> url_scope(const GrantedScopes& scopes) {
    // Allow and deny entries are gathered in separate lists across the granted scopes, so a deny
    // entry from one scope is handed over together with the allow entries of another.
    std::vector<json> allow, deny;
    auto add = [&](const framework::Scope* scope) {
        // The global scope is a pointer that can be null; it then adds nothing.
        if (!scope) return;
        allow.insert(allow.end(), scope->allow.begin(), scope->allow.end());
        deny.insert(deny.end(), scope->deny.begin(), scope->deny.end());
    };
    for (const auto* scope : scopes.command_scopes) add(scope);
    add(scopes.global_scope);
    return http::UrlScope::create(allow, deny);
}

// Translates the page's `clientConfig` into a request. A missing url or malformed headers or body
// bytes refuse the call, while an unusable method, timeout or redirect count is passed over and
// leaves the default of FetchRequest.
Result<http::FetchRequest> fetch_request(const CommandCall& call) {
    auto* config = TRY(required(call, "clientConfig"));
    auto bad = [&](std::string_view cause) { return fail(invalid(call, "clientConfig", cause)); };
    if (!config->is_object()) return bad("invalid type, expected a map");
    http::FetchRequest request;
    if (!config->contains("url") || !(*config)["url"].is_string()) return bad("missing field `url`");
    request.url = (*config)["url"].get<std::string>();
    if (auto it = config->find("method"); it != config->end() && it->is_string()) request.method = it->get<std::string>();
    if (auto it = config->find("headers"); it != config->end() && !it->is_null()) {
        if (!it->is_array()) return bad("invalid type for `headers`, expected a sequence");
        // Headers are kept as a sequence of pairs, so their order and repeated names survive.
        for (const auto& pair : *it) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
                return bad("invalid header, expected a pair of strings");
            request.headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
        }
    }
    // The body arrives as an array of byte values: [72, 105] becomes "Hi". Absent or null leaves
    // the request without a body, whereas an empty array sets an empty one.
    if (auto it = config->find("data"); it != config->end() && !it->is_null()) {
        if (!it->is_array()) return bad("invalid type for `data`, expected a sequence of bytes");
        std::string body;
        for (const auto& byte : *it) {
            // The range is checked before the cast to char, so 256 is refused instead of becoming
            // a zero byte.
            if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return bad("invalid byte in `data`");
            body.push_back(static_cast<char>(byte.get<std::uint64_t>()));
        }
        request.body = std::move(body);
    }
    if (auto it = config->find("connectTimeout"); it != config->end() && it->is_number_unsigned())
        request.connect_timeout_ms = it->get<std::uint64_t>();
    // Capped at 100 while still 64 bits wide, and narrowed afterwards. A value of 4294967296 thus
    // becomes 100; narrowing first would have made it 0.
    if (auto it = config->find("maxRedirections"); it != config->end() && it->is_number_unsigned())
        request.max_redirections = static_cast<std::uint32_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 100));
    return request;
}

// Headers go out as an array of [name, value] pairs, not as an object, because an object would
// keep a single value for a repeated name.
json response_json(const http::FetchResponse& response) {
    json headers = json::array();
    for (const auto& [name, value] : response.headers) headers.push_back({name, value});
    return {{"status", response.status}, {"statusText", response.status_text}, {"headers", headers},
            {"url", response.url},       {"rid", response.rid}};
}

// Gives each command name its own copy of `body` and of the name. The string view handed to `body`
// points into that copy, so work that outlives the command function must copy the name, as
// fs_command and http_command do.
Plugin command_plugin(std::string key, std::vector<std::string> names, std::function<void(std::string_view, PluginCall&)> body) {
    Plugin plugin;
    plugin.key = std::move(key);
    for (auto& name : names) {
        plugin.commands.emplace(name, [body, name](PluginCall& c) { body(name, c); });
    }
    return plugin;
}

}  // namespace

// m_links reads its schemes from m_options, as `options` has been moved from by then. Members are
// initialised in declaration order, so m_options has to be declared before m_links.
HostPlugins::HostPlugins(Options options)
    : m_options(std::move(options)), m_links(m_options.deep_link_schemes), m_http(std::make_unique<http::HttpClient>(m_ids)),
      m_workers(std::make_unique<Workers>()) {}

// Shared ownership is required: the plugin methods call shared_from_this or weak_from_this, which
// need an owning shared_ptr to exist.
std::shared_ptr<HostPlugins> HostPlugins::create(Options options) {
    return std::shared_ptr<HostPlugins>(new HostPlugins(std::move(options)));
}

HostPlugins::~HostPlugins() {
    // Transfers are cancelled before the pool is torn down, since its jobs may be waiting in
    // fetch_send or fetch_read_body. The pool is then reset explicitly, ahead of the other
    // members, because jobs use m_files, m_http and the scope through plain pointers and
    // references.
    m_http->cancel_all();
    m_workers.reset();
}

// Moves the call into a job on the pool, so the job owns it and `body` has to answer it there. The
// lambda is mutable because `body` takes the call by non-const reference. Nothing here keeps the
// HostPlugins object alive for the job; the destructor's order covers that.
template <class F>
void HostPlugins::run_blocking(CommandCall call, F body) {
    // A call dropped by a pool that is shutting down answers the page through its responder.
    m_workers->pool.spawn([call = std::move(call), body = std::move(body)]() mutable { body(call); }, [](const Status&) {});
}

// Without a global scope both lists are empty. If creation fails, TRY returns before emplace runs
// and m_fs_scope keeps its former state.
Status HostPlugins::set_fs_scope(const framework::Scope* global) {
    static const std::vector<json> none;
    m_fs_scope.emplace(TRY(fs::FsScope::create(global ? global->allow : none, global ? global->deny : none)));
    return {};
}

// Before the fs scope is set up, the path is judged against a scope without patterns, so callers
// get the ordinary verdict for an empty scope instead of a separate setup error.
Status HostPlugins::check_path_access(std::string_view path) {
    if (m_fs_scope) return fs::check_path_access(*m_fs_scope, path);
    auto empty = TRY(fs::FsScope::from_patterns({}, {}));
    return fs::check_path_access(empty, path);
}

// Refuses a call that cannot work at once, then runs the operation on the pool. `write` and
// `write_file` carry their data as the raw body and their arguments in headers; the other commands
// take `path` and `options` from the JSON payload.
void HostPlugins::fs_command(std::string_view command, CommandCall call) {
    if (!m_fs_scope) return (void)call.answer_error("the file-system scope is not set up");
    // The job keeps this reference into m_fs_scope, so the scope must not be replaced while file
    // jobs are running.
    const auto& scope = *m_fs_scope;
    if (command == "write" || command == "write_file") {
        if (!call.is_raw()) return (void)call.answer_error(invalid(call, "data", "expected a raw request body"));
    }
    // The job can run after the view's string is gone, hence the copy.
    std::string name(command);
    run_blocking(std::move(call), [this, &scope, name](CommandCall& call) {
        if (name == "write") {
            auto rid = call.header("rid");
            std::uint32_t id = 0;
            // from_chars reports an error for text that does not start with a digit and for a
            // number beyond 32 bits; both are answered like a missing header.
            if (!rid || std::from_chars(rid->data(), rid->data() + rid->size(), id).ec != std::errc())
                return (void)call.answer_error(invalid(call, "rid", "missing or unreadable header"));
            return answer(call, m_files.write(id, bytes_view(call)));
        }
        if (name == "write_file") {
            auto path = call.header("path");
            if (!path) return (void)call.answer_error(invalid(call, "path", "missing header"));
            // Parsing with exceptions turned off yields a discarded value for broken JSON. That is
            // not an object, so the next line replaces it with empty options and the defaults
            // apply.
            auto options = json::parse(call.header("options").value_or("{}"), nullptr, false);
            if (!options.is_object()) options = json::object();
            // `create` defaults to true here but to false in `open` below, so write_file without
            // options asks for a missing file to be made.
            fs::WriteOptions write{.append = flag(options, "append"), .create = flag(options, "create", true),
                                   .create_new = flag(options, "createNew"), .mode = mode(options)};
            return answer(call, fs::write_file(scope, percent_decode(*path), bytes_view(call), write));
        }
        auto path = text_arg(call, "path");
        if (!path) return (void)call.answer_error(path.error());
        auto options = options_arg(call);
        if (!options) return (void)call.answer_error(options.error());
        auto recursive = flag(*options, "recursive") ? fs::Recursive::Yes : fs::Recursive::No;
        if (name == "mkdir") return answer(call, fs::mkdir(scope, *path, recursive, mode(*options)));
        if (name == "remove") return answer(call, fs::remove(scope, *path, recursive));
        if (name == "read_dir") {
            auto entries = fs::read_dir(scope, *path);
            if (!entries) return (void)call.answer_error(entries.error());
            return (void)call.answer_json(fs::to_json(*entries));
        }
        if (name == "stat") {
            auto info = fs::stat(scope, *path);
            if (!info) return (void)call.answer_error(info.error());
            return (void)call.answer_json(fs::to_json(*info));
        }
        // With no options this asks for reading alone; every other access has to be requested by
        // its flag.
        if (name == "open") {
            fs::OpenOptions open{.read = flag(*options, "read", true), .write = flag(*options, "write"),
                                 .append = flag(*options, "append"), .truncate = flag(*options, "truncate"),
                                 .create = flag(*options, "create"), .create_new = flag(*options, "createNew"),
                                 .mode = mode(*options)};
            return answer(call, m_files.open(scope, *path, open));
        }
        call.answer_error(fmt::format("Command {} not found", call.name()));
    });
}

// A fetch takes several calls: `fetch` builds the request and checks it against the granted
// scopes, `fetch_send` waits for the response, and `fetch_read_body` takes the body piece by
// piece. The scopes are used before this method returns and are not passed to a job, so borrowing
// them by reference is enough.
void HostPlugins::http_command(std::string_view command, CommandCall call, const GrantedScopes& scopes) {
    if (command == "fetch") {
        auto request = fetch_request(call);
        if (!request) return (void)call.answer_error(request.error());
        auto scope = url_scope(scopes);
        if (!scope) return (void)call.answer_error(scope.error());
        return answer(call, m_http->fetch(*scope, std::move(*request)));
    }
    auto rid = u32_arg(call, "rid");
    if (!rid) return (void)call.answer_error(rid.error());
    // Both cancels are answered here and not on the pool, so they need not queue behind the very
    // jobs they are to interrupt.
    if (command == "fetch_cancel") return answer(call, m_http->fetch_cancel(*rid));
    if (command == "fetch_cancel_body") return answer(call, m_http->fetch_cancel_body(*rid));
    std::string name(command);
    auto* client = m_http.get();
    // The id is copied into the job because `rid` is a local. The client is a plain pointer, which
    // the destructor keeps valid by resetting the pool before m_http goes.
    run_blocking(std::move(call), [client, name, id = *rid](CommandCall& call) {
        if (name == "fetch_send") {
            auto response = client->fetch_send(id);
            if (!response) return (void)call.answer_error(response.error());
            return (void)call.answer_json(response_json(*response));
        }
        // Reached for `fetch_read_body`, the one registered name left. There are two layers to
        // test: a failed result answers with its error, and a success holding no piece answers
        // null. Otherwise the bytes go back raw, without a detour through JSON.
        auto piece = client->fetch_read_body(id);
        if (!piece) return (void)call.answer_error(piece.error());
        if (!*piece) return (void)call.answer_json(nullptr);
        call.answer(framework::raw_answer(call, **piece));
    });
}

// `open_url` checks its address against the scopes granted to this call. The other registered
// command, `reveal_item_in_dir`, falls through to the path list below.
void HostPlugins::opener_command(std::string_view command, CommandCall call, const GrantedScopes& scopes) {
    if (command == "open_url") {
        auto url = text_arg(call, "url");
        if (!url) return (void)call.answer_error(url.error());
        auto scope = url_scope(scopes);
        if (!scope) return (void)call.answer_error(scope.error());
        return answer(call, opener::open_url(*url, {&*scope}));
    }
    auto* paths = find_arg(call, "paths");
    std::vector<std::string> list;
    if (!paths || !paths->is_array()) return (void)call.answer_error(invalid(call, "paths", "expected a sequence of paths"));
    // The whole list is read before anything is revealed, so one entry that is not a string
    // refuses the call without a partial effect.
    for (const auto& path : *paths) {
        if (!path.is_string()) return (void)call.answer_error(invalid(call, "paths", "expected a sequence of paths"));
        list.push_back(path.get<std::string>());
    }
    answer(call, opener::reveal_item_in_dir(list));
}

void HostPlugins::deep_link_command(std::string_view command, const CommandCall& call) {
    if (command == "get_current") {
        auto current = m_links.current();
        // Having no current link is a normal state and answers null, not an error.
        return (void)call.answer_json(current ? json(*current) : json());
    }
    if (command == "is_registered") {
        auto scheme = text_arg(call, "protocol");
        if (!scheme) return (void)call.answer_error(scheme.error());
        return (void)call.answer_json(m_links.is_registered(*scheme));
    }
    call.answer_error(fmt::format("Command {} not found", call.name()));
}

// An id may belong to one of three holders, tried in turn: the calling window's resource table,
// the open files, and the HTTP client. The first that has it decides the answer, so a file's close
// error is reported and the HTTP client is not asked.
void HostPlugins::close_resource(const CommandCall& call) {
    auto rid = u32_arg(call, "rid");
    if (!rid) return (void)call.answer_error(rid.error());
    if (auto tables = call.state<WindowResources>("resources"); tables && (*tables)->close(call.window_label(), *rid))
        return (void)call.answer_json(nullptr);
    if (m_files.holds(*rid)) return answer(call, m_files.close(*rid));
    // The error of a failed cancel is dropped on purpose of the fallthrough: the page gets the
    // general "no resource" text below instead.
    if (m_http->fetch_cancel(*rid)) return (void)call.answer_json(nullptr);
    call.answer_error(fmt::format("no resource with id {}", *rid));
}

Plugin HostPlugins::single_instance(SecondInstance on_second_instance) {
    Plugin plugin;
    plugin.key = "single-instance";
    // Weak, because the launch callback is handed to the instance that m_instance comes to own; a
    // shared pointer in it could make the object keep itself alive.
    std::weak_ptr<HostPlugins> weak = weak_from_this();
    plugin.setup = [weak, on_second_instance](framework::App& app) -> Status {
        auto self = weak.lock();
        if (!self) return {};
        auto folder = self->m_options.runtime_folder;
        if (folder.empty()) folder = TRY(folders::runtime_folder());
        auto instance = single_instance::SingleInstance::start(
            folder, self->m_options.launch, [weak, on_second_instance, &app](single_instance::Launch launch) {
                // The launch is handled on the main thread, where `app` and m_links are used. The
                // weak pointer is locked again inside, since the object may be gone by the time
                // the posted work runs.
                post_to_main([weak, on_second_instance, &app, launch = std::move(launch)]() mutable {
                    auto self = weak.lock();
                    if (!self) return;
                    // The deep-link pass comes before the program's own handling of the launch.
                    if (self->m_deep_link_registered) {
                        // This has to read launch.args before the handler below, which moves them
                        // away.
                        if (auto payload = self->m_links.on_second_instance(launch.args))
                            app.emit(std::string(deep_link::kNewUrlEvent), *payload);
                    }
                    if (on_second_instance) on_second_instance(app, std::move(launch.args), std::move(launch.cwd));
                });
            });
        // `start` has three outcomes: an error fails the setup, an empty success means another
        // instance took the launch, and an instance is kept in m_instance so that it lives as long
        // as this object.
        if (!instance) return fail(instance.error());
        // The launch was handed to the running instance: this process ends before any window exists.
        if (!*instance) std::exit(0);
        self->m_instance = std::move(*instance);
        return {};
    };
    return plugin;
}

Plugin HostPlugins::window_state() {
    auto self = shared_from_this();
    Plugin plugin;
    plugin.key = "window-state";
    // The tracker is created in setup and not when the plugin is built, so a missing default path
    // is reported as a setup error. Until then m_windows is null, and windows created earlier are
    // not watched.
    plugin.setup = [self](framework::App&) -> Status {
        auto file = self->m_options.window_state_file;
        if (file.empty()) file = TRY(window_state::default_file(self->m_options.window_state));
        self->m_windows = window_state::WindowTracker::create(self->m_options.window_state, std::move(file));
        return {};
    };
    plugin.on_window_created = [self](framework::Window& window) {
        if (self->m_windows) self->m_windows->watch(window);
    };
    plugin.commands["filename"] = [self](PluginCall& c) { c.call.answer_json(self->m_options.window_state.file_name); };
    plugin.commands["save_window_state"] = [self](PluginCall& c) {
        auto flags = u32_arg(c.call, "flags");
        if (!flags) return (void)c.call.answer_error(flags.error());
        answer(c.call, self->save_window_state(*flags));
    };
    plugin.commands["restore_state"] = [self](PluginCall& c) {
        auto label = text_arg(c.call, "label");
        if (!label) return (void)c.call.answer_error(label.error());
        auto flags = u32_arg(c.call, "flags");
        if (!flags) return (void)c.call.answer_error(flags.error());
        // The label may name a window other than the calling one. A window that is found but
        // already closed is answered like an unknown label.
        auto window = c.app.find_window(*label);
        if (!window || !window->is_open()) return (void)c.call.answer_error(fmt::format("window not found: {}", *label));
        answer(c.call, self->restore_state(*window, *flags));
    };
    return plugin;
}

// Fails with a text instead of dereferencing null when the plugin's setup has not created the
// tracker; save_window_state keeps the same rule.
Status HostPlugins::restore_state(framework::Window& window, std::uint32_t flags) {
    if (!m_windows) return fail("the window-state plugin is not set up");
    return m_windows->restore(window, flags);
}

Status HostPlugins::save_window_state(std::uint32_t flags) {
    if (!m_windows) return fail("the window-state plugin is not set up");
    return m_windows->save(flags);
}

Plugin HostPlugins::fs() {
    auto self = shared_from_this();
    auto plugin = command_plugin("fs", {"mkdir", "open", "read_dir", "remove", "stat", "write", "write_file"},
                                 [self](std::string_view name, PluginCall& c) { self->fs_command(name, std::move(c.call)); });
    plugin.setup = [self](framework::App& app) -> Status {
        const auto& globals = app.capability().global_scopes;
        // A capability without a global "fs" entry still sets up a scope, with empty lists, so fs
        // commands then meet the scope's own checks and not the "not set up" error.
        auto it = globals.find("fs");
        return self->set_fs_scope(it == globals.end() ? nullptr : &it->second);
    };
    return plugin;
}

Plugin HostPlugins::persisted_scope() {
    Plugin plugin;
    plugin.key = "persisted-scope";
    auto self = shared_from_this();
    plugin.setup = [self](framework::App&) -> Status {
        // m_fs_scope is filled by the fs plugin's setup, so setups have to run in registration
        // order for this check to pass.
        if (!self->m_fs_scope) return fail("persisted-scope needs the fs plugin registered before it");
        auto file = self->m_options.persisted_scope_file;
        if (file.empty()) file = TRY(persisted_scope::default_file());
        // A damaged file costs the kept grants, not the start of the application.
        (void)persisted_scope::attach(*self->m_fs_scope, file);
        return {};
    };
    return plugin;
}

Plugin HostPlugins::http() {
    auto self = shared_from_this();
    return command_plugin("http", {"fetch", "fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"},
                          [self](std::string_view name, PluginCall& c) { self->http_command(name, std::move(c.call), c.scopes); });
}

Plugin HostPlugins::opener() {
    auto self = shared_from_this();
    auto plugin = command_plugin("opener", {"open_url", "reveal_item_in_dir"}, [self](std::string_view name, PluginCall& c) {
        self->opener_command(name, std::move(c.call), c.scopes);
    });
    plugin.page_script = std::string(page_interfaces::opener_page_script());
    return plugin;
}

Plugin HostPlugins::deep_link() {
    auto self = shared_from_this();
    // Set when the plugin is built, not in its setup. The single-instance callback reads it at the
    // time of a later launch, so the order in which the two plugins are registered does not matter
    // to it.
    m_deep_link_registered = true;
    auto plugin = command_plugin("deep-link", {"get_current", "is_registered"},
                                 [self](std::string_view name, PluginCall& c) { self->deep_link_command(name, c.call); });
    plugin.setup = [self](framework::App&) -> Status {
        // Hands over this process's own launch arguments; those of later launches reach m_links
        // through the single-instance callback.
        self->m_links.start(self->m_options.launch.args);
        return {};
    };
    return plugin;
}

// The command name is ignored because `close` is the only one registered. The call is passed by
// reference, as it is answered before close_resource returns.
Plugin HostPlugins::resources() {
    auto self = shared_from_this();
    return command_plugin("resources", {"close"}, [self](std::string_view, PluginCall& c) { self->close_resource(c.call); });
}

}  // namespace ombrix::plugins
