#include "src/agent/window/connection.hpp"

// GCC 12 reports Asio's coroutine frames, which have their own operator new and delete, as a
// mismatched pair when a coroutine is inlined; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "base/runtime/reply.hpp"
#include "base/utf8/utf8.hpp"
#include "src/agent/window/registry.hpp"

namespace ombrix::agent::window {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

// The request as a client sends it. `params` may be left off, also at the end of the array form.
struct Request {
    std::string jsonrpc;
    json::Value id;
    std::string method;
    json::Value params;

    static constexpr std::string_view json_name = "Request";
    static constexpr auto json_fields() {
        return std::tuple{json::field("jsonrpc", &Request::jsonrpc), json::field("id", &Request::id),
                          json::field("method", &Request::method),
                          json::field("params", &Request::params, json::Missing::Default)};
    }
};

struct CallParams {
    std::string name;
    json::Value args;

    static constexpr std::string_view json_name = "CallParams";
    static constexpr auto json_fields() {
        return std::tuple{json::field("name", &CallParams::name), json::field("args", &CallParams::args)};
    }
};

// The reply as it is written: `result` or `error`, never both.
struct Response {
    std::string jsonrpc = "2.0";
    json::Value id;
    std::optional<json::Value> result;
    std::optional<RpcError> error;

    static constexpr std::string_view json_name = "Response";
    static constexpr auto json_fields() {
        return std::tuple{json::field("jsonrpc", &Response::jsonrpc), json::field("id", &Response::id),
                          json::field("result", &Response::result, json::Absent::Skip),
                          json::field("error", &Response::error, json::Absent::Skip)};
    }
};

// Reads lines through a fixed buffer; a line may be longer than the buffer.
class LineReader {
public:
    // The next line without its line feed (and without a carriage return right before it), or none
    // when the connection has ended. A last line without a line feed counts when the client closes.
    asio::awaitable<std::optional<std::string>> read_line(Socket& socket) {
        std::string line;
        for (;;) {
            if (m_start < m_end) {
                const char* begin = m_buffer.data() + m_start;
                const void* found = std::memchr(begin, '\n', m_end - m_start);
                if (found) {
                    const std::size_t length = static_cast<const char*>(found) - begin;
                    line.append(begin, length);
                    m_start += length + 1;
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    co_return line;
                }
                line.append(begin, m_end - m_start);
                m_start = m_end = 0;
            }
            // Once the client has closed its end nothing more can come, so the stream is not read
            // again (a second read would wait for an event that never arrives).
            if (m_closed) co_return line.empty() ? std::nullopt : std::optional(std::move(line));
            auto [error, got] = co_await socket.async_read_some(asio::buffer(m_buffer), asio::as_tuple(asio::use_awaitable));
            if (error == asio::error::eof || (!error && got == 0)) {
                m_closed = true;
                continue;
            }
            if (error) co_return std::nullopt;
            m_start = 0;
            m_end = got;
        }
    }

private:
    std::array<char, 8192> m_buffer{};
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    bool m_closed = false;
};

RpcError server_error(std::string_view text) { return RpcError{kServerError, std::string(text)}; }

Status send_to_page(AgentWindow& window, WindowRequest request) {
    return window.channel.with([&](std::shared_ptr<PageChannel>& channel) -> Status {
        if (!channel) return fail(std::string(kNotReadyText));
        // The lock stays held across the send, so the requests of concurrent connections reach the
        // page one at a time.
        return encode_window_request(*channel, std::move(request));
    });
}

// Hands a request to the page and waits, without a time limit, for its answer.
asio::awaitable<PageReply> forward(AgentWindow& window, WindowRequest request) {
    const std::uint64_t id = window.next_request_id.fetch_add(1);
    request.id = id;
    auto slot = runtime::reply_slot<PageReply>();
    PendingReply replaced = window.pending.with([&](PendingRequests& pending) {
        return std::exchange(pending[id], PendingReply(new runtime::ReplySender<PageReply>(std::move(slot.first))));
    });
    replaced.reset();

    // A page that is a whole credit behind on its channel is waited for before it gets more.
    if (auto page = window.channel.with([](std::shared_ptr<PageChannel>& channel) { return channel; }))
        co_await page->room();
    Status sent = send_to_page(window, std::move(request));
    if (!sent) {
        PendingReply removed = window.pending.with([&](PendingRequests& pending) {
            PendingReply entry;
            if (auto it = pending.find(id); it != pending.end()) {
                entry = std::move(it->second);
                pending.erase(it);
            }
            return entry;
        });
        co_return server_error(sent.error());
    }

    std::optional<PageReply> reply = co_await slot.second.receive();
    if (!reply) co_return server_error(kReloadedText);
    co_return std::move(*reply);
}

// Sets the host's facts about the window into the page's info object, over any of the same names.
void complete_info(AgentWindow& window, json::Value& result) {
    const FocusState focus = window.focus_state.with([](FocusState& state) { return state; });
    if (!result.is_object()) return;
    result["id"] = window.id;
    result["focused"] = focus.focused;
    result["lastFocusedAt"] = focus.last_focused_at ? json::Value(*focus.last_focused_at) : json::Value(nullptr);
}

struct Handled {
    json::Value id;
    PageReply outcome;
};

asio::awaitable<Handled> handle_line(std::string line, AgentWindow& window, const WindowCommands& commands) {
    auto request = json::read<Request>(line);
    if (!request) co_return Handled{nullptr, RpcError{kParseError, std::move(request.error())}};
    json::Value id = std::move(request->id);

    // Requests are built as named locals before they are awaited: GCC 12 mishandles temporaries
    // with owning members inside co_await expressions.
    if (request->method == "info") {
        WindowRequest info{WindowRequest::Method::Info};
        PageReply reply = co_await forward(window, std::move(info));
        if (auto* result = std::get_if<json::Value>(&reply)) complete_info(window, *result);
        co_return Handled{std::move(id), std::move(reply)};
    }
    if (request->method == "call") {
        auto params = json::from_value<CallParams>(request->params);
        if (!params) co_return Handled{std::move(id), RpcError{kInvalidParams, std::move(params.error())}};
        if (!commands || !commands(params->name)) {
            co_return Handled{std::move(id), RpcError{kMethodNotFound, fmt::format("There's no {} command", params->name)}};
        }
        WindowRequest call{WindowRequest::Method::Call, 0, std::move(params->name), std::move(params->args)};
        PageReply reply = co_await forward(window, std::move(call));
        co_return Handled{std::move(id), std::move(reply)};
    }
    co_return Handled{std::move(id), RpcError{kMethodNotFound, fmt::format("Unknown method {}", request->method)}};
}

}  // namespace

std::string jsonrpc_response(const json::Value& id, const PageReply& outcome) {
    Response response;
    response.id = id;
    if (const auto* error = std::get_if<RpcError>(&outcome)) response.error = *error;
    else response.result = std::get<json::Value>(outcome);
    std::string line = json::write(response);
    line += '\n';
    return line;
}

asio::awaitable<void> agent_connection_loop(Socket socket, std::shared_ptr<AgentWindow> window, WindowCommands commands) {
    LineReader reader;
    for (;;) {
        std::optional<std::string> line = co_await reader.read_line(socket);
        if (!line) break;
        // A line that is not UTF-8 ends the connection without a reply.
        if (!utf8::validate(*line)) break;
        Handled handled = co_await handle_line(std::move(*line), *window, commands);
        const std::string reply = jsonrpc_response(handled.id, handled.outcome);
        auto [error, written] = co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
        if (error || written != reply.size()) break;
    }
}

}  // namespace ombrix::agent::window
