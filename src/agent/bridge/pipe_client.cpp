/*
 * Carries one request to a window over a Unix domain socket and brings back its answer.
 * socket_request calls connect_once until the socket is no longer busy, hands the descriptor to an
 * asio socket, sends the line built by encode_request and passes the bytes it reads to
 * decode_response. An error reported by the window comes back as RpcError; a failed connection,
 * transfer or decoding comes back as TransportError.
 */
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
#include "base/json/record.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::agent::bridge {

namespace asio = boost::asio;
using nlohmann::json;

std::string encode_request(std::string_view method, const json& params) {
    // The record's members are written in their fixed order; the params are a free value whose
    // objects come out in key order.
    std::string line = R"({"jsonrpc":"2.0","id":1,"method":)";
    // The text before this leaves the quotes out, so write_string has to supply them along with
    // the method name.
    ombrix::json::write_string(line, method);
    line += R"(,"params":)";
    ombrix::json::write_to(line, params);
    line += "}\n";
    return line;
}

namespace {

// The form of an error inside an answer; decode_response moves its members into the public
// RpcError.
struct RpcErrorRecord {
    int64_t code = 0;
    std::string message;

    static constexpr std::string_view json_name = "RpcError";
    static constexpr auto json_fields() {
        return std::tuple{ombrix::json::field("code", &RpcErrorRecord::code),
                          ombrix::json::field("message", &RpcErrorRecord::message)};
    }
};

struct Response {
    std::string jsonrpc;
    json id;
    std::optional<json> result;
    std::optional<RpcErrorRecord> error;

    static constexpr std::string_view json_name = "Response";
    static constexpr auto json_fields() {
        return std::tuple{ombrix::json::field("jsonrpc", &Response::jsonrpc), ombrix::json::field("id", &Response::id),
                          ombrix::json::field("result", &Response::result),
                          ombrix::json::field("error", &Response::error)};
    }
};

}  // namespace

SocketOutcome decode_response(std::string_view bytes) {
    if (auto fault = utf8::find_error(bytes)) return TransportError{fault->text()};
    auto response = ombrix::json::read<Response>(bytes);
    if (!response) return TransportError{response.error()};
    // An error wins over a result when an answer holds both.
    if (response->error) return RpcError{response->error->code, std::move(response->error->message)};
    // An answer with neither an error nor a result still counts as a success, with null as its
    // value.
    return response->result ? std::move(*response->result) : json(nullptr);
}

namespace {

using Socket = asio::local::stream_protocol::socket;

// Connects without blocking. A socket whose listener is at its backlog answers EAGAIN, which stands
// for a busy socket and is tried again.
int connect_once(const std::string& path, int& fd) {
    // The caller owns fd only when this function returns 0. The later failure paths close it but
    // leave the old number in fd, so it must not be used after an error.
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its terminating null: with the 108 bytes Linux gives sun_path, 107
    // characters are the most that fit.
    if (path.size() >= sizeof address.sun_path) {
        ::close(fd);
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved first because close may overwrite it.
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
        // Only a full backlog is worth waiting for. The loop has no limit of its own;
        // query_pipe_info sets one by racing the whole request against a timer.
        if (error != EAGAIN) co_return TransportError{os_text(error)};
        asio::steady_timer timer(executor, std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    Socket socket(executor);
    boost::system::error_code error;
    // From here the socket object closes the descriptor, also when the coroutine is cancelled. If
    // assign fails, ownership has not passed and fd is closed by hand.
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
    // End of file and a reset are let through, so an answer whose sender closed without a line
    // feed is still decoded.
    if (read_error && read_error != asio::error::eof && read_error != asio::error::connection_reset)
        co_return TransportError{os_text(read_error.value())};
    // async_read_until may read past the delimiter; length counts the bytes up to and including
    // the line feed, so the rest is cut off.
    if (!read_error) answer.resize(length);
    if (answer.empty()) co_return TransportError{"the window closed"};
    co_return decode_response(answer);
}

}  // namespace ombrix::agent::bridge
