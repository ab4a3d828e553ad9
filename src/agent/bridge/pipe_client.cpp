#include "src/agent/bridge/pipe_client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <fmt/format.h>

#include "base/os_error.hpp"
#include "src/agent/json_text.hpp"
#include "src/agent/text_checks.hpp"

namespace ombrix::agent::bridge {

namespace asio = boost::asio;
using nlohmann::json;

std::string encode_request(std::string_view method, const json& params) {
    // The record's members are written in their fixed order; the params are a free value.
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":)";
    line += compact_json(json(std::string(method)));
    line += R"(,"params":)";
    line += compact_json(params);
    line += '}';
    line += '\n';
    return line;
}

namespace {

// The line reader has already bounded nesting; here the record's own rules apply.
std::string type_name(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", compact_json(value));
        case json::value_t::string: return fmt::format("string {}", compact_json(value));
        case json::value_t::array: return "sequence";
        default: return "map";
    }
}

std::string invalid_type(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", type_name(value), expected);
}

}  // namespace

SocketOutcome decode_response(std::string_view bytes) {
    if (auto fault = utf8_fault(bytes)) return TransportError{*fault};
    auto parsed = parse_json_text(bytes);
    if (!parsed) return TransportError{parsed.error()};
    const json& response = *parsed;
    // Faults of the record itself are placed at the end of the text, where the record ends.
    auto at_end = [&](const std::string& description) {
        size_t line = 1, column = 0;
        size_t end = bytes.find_last_not_of(" \t\r\n");
        for (size_t i = 0; end != std::string_view::npos && i <= end; ++i) {
            if (bytes[i] == '\n') ++line, column = 0;
            else ++column;
        }
        return TransportError{fmt::format("{} at line {} column {}", description, line, column)};
    };
    if (!response.is_object()) return at_end(invalid_type(response, "struct Response"));
    auto jsonrpc = response.find("jsonrpc");
    if (jsonrpc == response.end()) return at_end("missing field `jsonrpc`");
    if (!jsonrpc->is_string()) return at_end(invalid_type(*jsonrpc, "a string"));
    if (!response.contains("id")) return at_end("missing field `id`");
    auto error = response.find("error");
    if (error != response.end() && !error->is_null()) {
        if (!error->is_object()) return at_end(invalid_type(*error, "struct RpcError"));
        auto code = error->find("code");
        if (code == error->end()) return at_end("missing field `code`");
        if (!code->is_number_integer() || (code->is_number_unsigned() && code->get<uint64_t>() > uint64_t(INT64_MAX)))
            return at_end(invalid_type(*code, "i64"));
        auto message = error->find("message");
        if (message == error->end()) return at_end("missing field `message`");
        if (!message->is_string()) return at_end(invalid_type(*message, "a string"));
        return RpcError{code->get<int64_t>(), message->get<std::string>()};
    }
    auto result = response.find("result");
    if (result == response.end()) return json(nullptr);
    return *result;
}

namespace {

using Socket = asio::local::stream_protocol::socket;

// Connects without blocking. A socket whose listener is at its backlog answers EAGAIN, which stands
// for a busy socket and is tried again.
int connect_once(const std::string& path, int& fd) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    // Only a window of the same user is trusted: the folder is private, and the peer is checked too.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        int error = errno;
        ::close(fd);
        return error;
    }
    if (peer.uid != ::geteuid()) {
        ::close(fd);
        return EACCES;
    }
    return 0;
}

}  // namespace

asio::awaitable<SocketOutcome> socket_request(std::string path, std::string method, json params) {
    auto executor = co_await asio::this_coro::executor;
    int fd = -1;
    for (;;) {
        int error = connect_once(path, fd);
        if (error == 0) break;
        if (error != EAGAIN) co_return TransportError{os_text(error)};
        asio::steady_timer timer(executor, std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    Socket socket(executor);
    boost::system::error_code error;
    socket.assign(asio::local::stream_protocol(), fd, error);
    if (error) {
        ::close(fd);
        co_return TransportError{os_text(error.value())};
    }

    std::string request = encode_request(method, params);
    auto [write_error, written] =
        co_await asio::async_write(socket, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
    if (write_error) {
        if (write_error == asio::error::eof) co_return TransportError{"write zero"};
        co_return TransportError{os_text(write_error.value())};
    }

    std::string answer;
    auto [read_error, length] = co_await asio::async_read_until(socket, asio::dynamic_buffer(answer), '\n',
                                                                asio::as_tuple(asio::use_awaitable));
    if (read_error && read_error != asio::error::eof && read_error != asio::error::connection_reset)
        co_return TransportError{os_text(read_error.value())};
    if (!read_error) answer.resize(length);
    if (answer.empty()) co_return TransportError{"the window closed"};
    co_return decode_response(answer);
}

}  // namespace ombrix::agent::bridge
