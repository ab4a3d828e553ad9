#pragma once
// One JSON-RPC exchange with a window's agent socket: open, write one request line, read one answer
// line, decode it. Each call has its own connection.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace ombrix::agent::bridge {

struct RpcError {
    int64_t code = 0;
    std::string message;
};

struct TransportError {
    std::string text;
};

// The answer's result (null when it has none), its error, or a failure before an answer was decoded.
using SocketOutcome = std::variant<nlohmann::json, RpcError, TransportError>;

// The request line: compact JSON of {"jsonrpc":"2.0","id":1,"method":…,"params":…} and one line feed.
std::string encode_request(std::string_view method, const nlohmann::json& params);

// Decodes the bytes of one answer line (without anything after its line feed).
SocketOutcome decode_response(std::string_view bytes);

// Performs the exchange on the socket at `path`. A socket that is busy is retried every 10 ms; a
// socket served by another user is refused.
boost::asio::awaitable<SocketOutcome> socket_request(std::string path, std::string method, nlohmann::json params);

}  // namespace ombrix::agent::bridge
