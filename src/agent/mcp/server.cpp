#include "src/agent/mcp/server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json/json.hpp"
#include "base/os_error.hpp"
#include "base/process/standard_streams.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "src/agent/api.hpp"
#include "src/agent/mcp/ordered.hpp"
#include "src/agent/mcp/tools.hpp"

namespace ombrix::agent::mcp {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kVersionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

std::string supported_versions_text() {
    json versions = json::array();
    for (std::string_view version : kSupportedVersions) versions.push_back(version);
    return ombrix::json::write(versions);
}

bool is_supported(std::string_view version) {
    for (std::string_view supported : kSupportedVersions) {
        if (supported == version) return true;
    }
    return false;
}

// Lines of the transport: a line ends at a line feed, a carriage return before it and a byte-order
// mark at its start are dropped, and empty lines are skipped. A last line without a line feed
// still counts. A read error ends the input like its end does. A line longer than any message
// could be is skipped like an unreadable one, without being held in memory.
class LineReader {
public:
    static constexpr std::size_t kMaxLine = std::size_t(64) << 20;

    explicit LineReader(int fd) : m_fd(fd) {}

    std::optional<std::string> next() {
        while (true) {
            std::size_t end = m_buffer.find('\n', m_scanned);
            if (m_skipping) {
                if (end != std::string::npos) m_skipping = false;
                m_buffer.erase(0, end == std::string::npos ? m_buffer.size() : end + 1);
                m_scanned = 0;
                if (m_skipping && m_ended) return std::nullopt;
                if (m_skipping) fill();
                continue;
            }
            if (end == std::string::npos && m_buffer.size() > kMaxLine) {
                m_skipping = true;
                continue;
            }
            if (end == std::string::npos && m_ended) {
                if (m_buffer.empty()) return std::nullopt;
                end = m_buffer.size();
            }
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, std::min(end + 1, m_buffer.size()));
                m_scanned = 0;
                if (line.ends_with('\r')) line.pop_back();
                if (line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
                if (line.empty()) continue;
                return line;
            }
            m_scanned = m_buffer.size();
            fill();
        }
    }

private:
    void fill() {
        char chunk[65536];
        while (true) {
            ssize_t count = ::read(m_fd, chunk, sizeof chunk);
            if (count > 0) {
                m_buffer.append(chunk, static_cast<std::size_t>(count));
                return;
            }
            if (count < 0 && errno == EINTR) continue;
            if (count < 0 && errno == EAGAIN) {
                pollfd wait{m_fd, POLLIN, 0};
                ::poll(&wait, 1, -1);
                continue;
            }
            m_ended = true;
            return;
        }
    }

    int m_fd;
    std::string m_buffer;
    std::size_t m_scanned = 0;
    bool m_ended = false;
    bool m_skipping = false;
};

// Writes whole lines; one message at a time, whichever thread finishes it.
class LineWriter {
public:
    explicit LineWriter(int fd) : m_fd(fd) {}

    Status write(std::string message) {
        message += '\n';
        std::lock_guard lock(m_mutex);
        std::string_view rest = message;
        while (!rest.empty()) {
            ssize_t count = ::write(m_fd, rest.data(), rest.size());
            if (count >= 0) {
                rest.remove_prefix(static_cast<std::size_t>(count));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd wait{m_fd, POLLOUT, 0};
                ::poll(&wait, 1, -1);
                continue;
            }
            return fail(last_os_text());
        }
        return {};
    }

private:
    int m_fd;
    std::mutex m_mutex;
};

std::string result_message(const json& id, std::string_view result_text) {
    // A result may be large (the tool list): it is copied once, and the line feed that the writer
    // adds fits in the room kept for it.
    OrderedObject message;
    message.reserve(result_text.size() + 64).string("jsonrpc", "2.0").value("id", id).raw("result", result_text);
    return std::move(message).text();
}

std::string error_message(const json& id, int64_t code, std::string_view message,
                          const std::optional<std::string>& data_text = std::nullopt) {
    OrderedObject error;
    error.value("code", code).string("message", message);
    if (data_text) error.raw("data", *data_text);
    return OrderedObject().string("jsonrpc", "2.0").value("id", id).raw("error", error.text()).text();
}

// What one line of input is.
struct Message {
    enum class Kind { Request, Notification, Response, Invalid, Unreadable } kind = Kind::Unreadable;
    json value;
    json id;
    std::string method;

    const json* params() const {
        auto found = value.find("params");
        return found == value.end() ? nullptr : &*found;
    }
};

Message read_message(std::string_view line) {
    Message message;
    auto value = ombrix::json::parse(line);
    if (!value || !value->is_object()) return message;
    message.value = std::move(*value);
    const json& object = message.value;
    auto id = object.find("id");
    bool has_id = id != object.end() && (id->is_string() || id->is_number());
    if (has_id) message.id = *id;
    auto method = object.find("method");
    auto version = object.find("jsonrpc");
    bool versioned = version != object.end() && *version == "2.0";
    if (versioned && method != object.end() && method->is_string()) {
        message.method = method->get<std::string>();
        message.kind = has_id ? Message::Kind::Request : Message::Kind::Notification;
    } else if (versioned && has_id && (object.contains("result") || object.contains("error"))) {
        message.kind = Message::Kind::Response;
    } else {
        // Something with an id can be told what was wrong with it; anything else is skipped.
        message.kind = has_id ? Message::Kind::Invalid : Message::Kind::Unreadable;
    }
    return message;
}

// The names of the required members of a request's `_meta` that are missing or malformed.
std::vector<std::string_view> faulty_meta(const Message& request) {
    const json* meta = nullptr;
    if (const json* params = request.params(); params && params->is_object()) {
        auto found = params->find("_meta");
        if (found != params->end() && found->is_object()) meta = &*found;
    }
    std::vector<std::string_view> faulty;
    auto member = [&](std::string_view key) -> const json* {
        if (!meta) return nullptr;
        auto found = meta->find(key);
        return found == meta->end() ? nullptr : &*found;
    };
    if (const json* version = member(kVersionKey); !version || !version->is_string()) faulty.push_back(kVersionKey);
    if (const json* capabilities = member(kCapabilitiesKey); !capabilities || !capabilities->is_object())
        faulty.push_back(kCapabilitiesKey);
    return faulty;
}

std::string requested_version(const Message& request) {
    const json* params = request.params();
    if (!params || !params->is_object()) return {};
    auto version = params->find("protocolVersion");
    return version != params->end() && version->is_string() ? version->get<std::string>() : std::string();
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(McpHandler handler, int output, asio::any_io_executor executor)
        : m_handler(std::move(handler)),
          m_writer(output),
          m_executor(std::move(executor)),
          m_bridge(bridge::default_bridge_settings()) {}

    // Reads and answers until the input ends.
    Status serve(int input) {
        LineReader reader(input);
        auto first = await_session(reader);
        if (!first) return fail(first.error());
        if (*first) handle(**first);
        while (auto line = reader.next()) handle(read_message(*line));
        return {};
    }

private:
    // Before a session exists: one message after another until one starts it. Answers the request
    // that started a session by carrying its version, which is then the session's first request.
    Result<std::optional<Message>> await_session(LineReader& reader) {
        auto send = [&](std::string message, std::string_view when) -> Status {
            if (auto written = m_writer.write(std::move(message)); !written)
                return fail("Send message error " + written.error() + ", when " + std::string(when));
            return {};
        };
        while (true) {
            auto line = reader.next();
            if (!line) return fail("connection closed: initialize request");
            Message message = read_message(*line);
            switch (message.kind) {
                case Message::Kind::Unreadable:
                case Message::Kind::Notification: continue;
                case Message::Kind::Invalid: (void)m_writer.write(error_message(message.id, -32600, "Invalid request")); continue;
                case Message::Kind::Response:
                    return fail("expect initialized request, but received: " + ombrix::json::write(message.value));
                case Message::Kind::Request: break;
            }
            if (message.method == "ping") {
                TRY_STATUS(send(result_message(message.id, "{}"), "sending pre-init ping response"));
                continue;
            }
            if (message.method == "initialize") {
                m_version = std::string(negotiate_version(requested_version(message)));
                TRY_STATUS(send(result_message(message.id, mcp_server_info_text(m_handler, m_version)),
                                "sending initialize response"));
                return std::optional<Message>();
            }
            if (auto faulty = faulty_meta(message); !faulty.empty()) {
                std::string names;
                for (std::string_view name : faulty) names += (names.empty() ? "" : ", ") + std::string(name);
                TRY_STATUS(send(error_message(message.id, -32602,
                                              "request _meta is missing or has malformed required fields: " + names),
                                "sending pre-init metadata error response"));
                continue;
            }
            if (message.method == "server/discover") {
                TRY_STATUS(send(result_message(message.id, discovery_answer_text(m_handler)),
                                "sending bootstrap request response"));
                continue;
            }
            std::string version = (*message.params())["_meta"][std::string(kVersionKey)].get<std::string>();
            if (is_supported(version)) {
                m_version = version;
                return std::optional<Message>(std::move(message));
            }
            std::string data = OrderedObject().string("requested", version).raw("supported", supported_versions_text()).text();
            TRY_STATUS(send(error_message(message.id, -32022, "Unsupported protocol version", data),
                            "sending unsupported inline version response"));
        }
    }

    // In a session. Answers that can't be written are lost; the session goes on until the input ends.
    void handle(const Message& message) {
        switch (message.kind) {
            case Message::Kind::Unreadable:
            case Message::Kind::Response: return;
            case Message::Kind::Notification:
                if (message.method == "notifications/cancelled") cancel(message);
                return;
            case Message::Kind::Invalid: answer(error_message(message.id, -32600, "Invalid request")); return;
            case Message::Kind::Request: break;
        }
        const std::string& method = message.method;
        if (method == "initialize") {
            answer(result_message(message.id,
                                  mcp_server_info_text(m_handler, negotiate_version(requested_version(message)))));
        } else if (method == "server/discover") {
            answer(result_message(message.id, discovery_answer_text(m_handler)));
        } else if (method == "ping" && m_version != kNewestVersion) {
            answer(result_message(message.id, "{}"));
        } else if (method == "tools/list") {
            answer(result_message(message.id, mcp_list_tools()));
        } else if (method == "tools/call") {
            call_tool(message);
        } else {
            answer(error_message(message.id, -32601, method));
        }
    }

    void answer(std::string message) { (void)m_writer.write(std::move(message)); }

    void call_tool(const Message& request) {
        const json* params = request.params();
        const json* name = nullptr;
        const json* arguments = nullptr;
        if (params && params->is_object()) {
            if (auto found = params->find("name"); found != params->end() && found->is_string()) name = &*found;
            if (auto found = params->find("arguments"); found != params->end() && !found->is_null()) arguments = &*found;
        }
        if (!name || (arguments && !arguments->is_object())) {
            answer(error_message(request.id, -32602, "Invalid params"));
            return;
        }
        auto call = std::make_shared<InFlight>(asio::make_strand(m_executor));
        std::string key = ombrix::json::write(request.id);
        {
            std::lock_guard lock(m_mutex);
            m_in_flight[key] = call;
        }
        asio::co_spawn(call->strand,
                       run_call(shared_from_this(), call, request.id, name->get<std::string>(),
                                arguments ? *arguments : json::object()),
                       asio::bind_cancellation_slot(call->signal.slot(), [call](std::exception_ptr) {
                           // The spawned task's own cancellation state lives inside the signal
                           // until its last handler on the strand has returned, so the signal is
                           // released only by a later handler on that strand.
                           asio::post(call->strand, [call] {});
                       }));
    }

    struct InFlight {
        explicit InFlight(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
        asio::strand<asio::any_io_executor> strand;
        asio::cancellation_signal signal;
    };

    static asio::awaitable<void> run_call(std::shared_ptr<Session> self, std::shared_ptr<InFlight> call, json id,
                                          std::string name, json arguments) {
        ToolAnswer outcome;
        try {
            outcome = co_await mcp_call_tool(self->m_bridge, std::move(name), std::move(arguments));
        } catch (const std::exception&) {
            outcome = RpcFailure{-32603, "Internal error"};
        }
        // A request that the client cancelled meanwhile gets no answer.
        if (!self->finish(ombrix::json::write(id), call)) co_return;
        if (auto* result = std::get_if<std::string>(&outcome)) self->answer(result_message(id, *result));
        else {
            auto& failure = std::get<RpcFailure>(outcome);
            self->answer(error_message(id, failure.code, failure.message));
        }
    }

    bool finish(const std::string& key, const std::shared_ptr<InFlight>& call) {
        std::lock_guard lock(m_mutex);
        auto found = m_in_flight.find(key);
        if (found == m_in_flight.end() || found->second != call) return false;
        m_in_flight.erase(found);
        return true;
    }

    // Ends the request that the notice names: it gets no answer, and what it waits for is
    // cancelled on the request's own strand.
    void cancel(const Message& notice) {
        const json* params = notice.params();
        if (!params || !params->is_object() || !params->contains("requestId")) return;
        std::shared_ptr<InFlight> call;
        {
            std::lock_guard lock(m_mutex);
            auto found = m_in_flight.find(ombrix::json::write((*params)["requestId"]));
            if (found == m_in_flight.end()) return;
            call = std::move(found->second);
            m_in_flight.erase(found);
        }
        asio::post(call->strand, [call] { call->signal.emit(asio::cancellation_type::terminal); });
    }

    McpHandler m_handler;
    LineWriter m_writer;
    asio::any_io_executor m_executor;
    bridge::BridgeSettings m_bridge;
    std::string m_version;
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<InFlight>> m_in_flight;
};

}  // namespace

std::string mcp_server_info_text(const McpHandler& handler, std::string_view protocol_version) {
    return OrderedObject()
        .string("protocolVersion", protocol_version)
        .raw("capabilities", R"({"tools":{}})")
        .raw("serverInfo", OrderedObject().string("name", "ombrix").string("version", handler.version).text())
        .string("instructions", agent_api().instructions)
        .text();
}

std::string discovery_answer_text(const McpHandler& handler) {
    std::string server_info = OrderedObject().string("name", "ombrix").string("version", handler.version).text();
    return OrderedObject()
        .string("resultType", "complete")
        .raw("supportedVersions", supported_versions_text())
        .raw("capabilities", R"({"tools":{}})")
        .string("instructions", agent_api().instructions)
        .raw("ttlMs", "0")
        .string("cacheScope", "private")
        .raw("_meta", OrderedObject().raw("io.modelcontextprotocol/serverInfo", server_info).text())
        .text();
}

std::string_view negotiate_version(std::string_view requested) {
    for (std::string_view version : kSupportedVersions) {
        if (version == requested && version != kNewestVersion) return version;
    }
    return kSupportedVersions[3];
}

asio::awaitable<Status> serve_mcp(McpHandler handler, int input, int output) {
    auto session = std::make_shared<Session>(std::move(handler), output, co_await asio::this_coro::executor);
    // Reading blocks (standard input may be a file or a terminal), so it has a thread of its own.
    runtime::BlockingPool reader({.max_threads = 1, .keep_alive = std::chrono::milliseconds(1000)});
    // Named rather than temporary: temporaries inside a co_await expression are not reliably
    // destroyed exactly once by this compiler.
    auto serve = [session, input] { return session->serve(input); };
    Status served = co_await runtime::blocking(reader, std::move(serve));
    co_return served;
}

asio::awaitable<Status> run_mcp_server(std::string version) {
    // A client that closes its end must not kill the server in the middle of an answer.
    ::signal(SIGPIPE, SIG_IGN);
    McpHandler handler{std::move(version)};
    // A standard descriptor that was closed at start stands on /dev/null only to keep its number from
    // other opens; for the session it is closed, so that a client that gave none is told so.
    int input = process::closed_at_start(STDIN_FILENO) ? -1 : STDIN_FILENO;
    int output = process::closed_at_start(STDOUT_FILENO) ? -1 : STDOUT_FILENO;
    Status served = co_await serve_mcp(std::move(handler), input, output);
    co_return served;
}

}  // namespace ombrix::agent::mcp
