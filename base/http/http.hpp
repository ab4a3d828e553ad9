#pragma once
// HTTP GET requests on libcurl's multi interface, for coroutines on the runtime. One Engine owns one
// thread on which every libcurl call happens; requests are started from any coroutine and their
// response body is pulled chunk by chunk. A transfer whose reader does not keep up is paused inside
// libcurl and resumed by the next read, so a slow reader never makes the body pile up in memory.
//
// What the layer decides and what it leaves to its caller:
// - Redirects are never followed here: a 3xx response is answered like any other, and the caller
//   reads Location and makes the next request itself.
// - No Accept-Encoding is sent and nothing is decoded: the body is the bytes on the wire.
// - TLS peers are always verified, against the system's store of certificate authorities.
// - A proxy is taken from the environment (http_proxy / https_proxy / no_proxy, or the same names in
//   upper case) or not used at all, as the request says.
//
// From a coroutine:
//
//   http::Request request{.url = url, .connect_timeout = 30s, .stall_limit = 30s};
//   auto response = co_await engine.get(std::move(request), stop_token);
//   // (A named request: this compiler mishandles a braced temporary inside a co_await expression.)
//   if (!response) ...;                     // response.error().text(): "error sending request", ...
//   if (response->head().status != 200) ...;
//   for (;;) {
//       auto chunk = co_await response->next(stop_token);
//       if (!chunk) ...;                    // body failure, time-out or stop
//       if (!*chunk) break;                 // the body has ended
//       use(**chunk);
//   }
//
// Dropping a Response at any point abandons its transfer and frees its connection.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace ombrix::http {

using Bytes = std::vector<std::uint8_t>;

enum class Proxy {
    // http_proxy/HTTP_PROXY for http URLs, https_proxy/HTTPS_PROXY for https ones, no_proxy/NO_PROXY
    // for the exceptions; the lower-case name wins when both are set.
    FromEnvironment,
    // Straight to the server, whatever the environment says.
    None,
};

struct Request {
    // An absolute http or https URL; other schemes are refused.
    std::string url;
    // Extra request headers, sent as given.
    std::vector<std::pair<std::string, std::string>> headers;
    // Empty: no User-Agent header is sent.
    std::string user_agent;
    Proxy proxy = Proxy::FromEnvironment;
    // Longest wait for the connection (TCP and TLS) to be set up; zero sets none.
    std::chrono::milliseconds connect_timeout{0};
    // The transfer fails when no byte arrives for this long while the reader is waiting for one (a
    // transfer paused because its reader is busy is not stalled); zero sets none. The limit can be
    // lifted later with Response::lift_stall_limit.
    std::chrono::milliseconds stall_limit{0};
    // A body larger than this (announced or received) fails the transfer; none sets no limit.
    std::optional<std::uint64_t> max_body;
    // Body bytes that may wait, received but not yet read, before the transfer pauses. Zero: the
    // transfer pauses as soon as one chunk waits unread.
    std::size_t read_ahead = 1 << 20;
    // Each chunk that next() answers starts with this many zero bytes before the body's bytes, so
    // that the reader can put a header of its own in front without copying the chunk again.
    std::size_t headroom = 0;
    // Empty: the system's store of certificate authorities. Otherwise the PEM file that libcurl reads
    // in place of its default bundle; only test builds set one. Verification is never turned off.
    std::string ca_file;
    // A Content-Length that parse_content_length refuses (not a number, negative) counts as absent,
    // so the body runs to the end of the connection, where libcurl would fail the transfer. A valid
    // one still ends the body at its length. For bodies whose bytes are checked afterwards anyway.
    bool tolerate_bad_content_length = false;
};

// A Content-Length value as a number: decimal digits with an optional leading plus sign, at most
// what 64 bits hold; anything else is none.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

struct Header {
    std::string name;  // as the server wrote it
    std::string value;  // without surrounding white space
};

// The final response's status line and headers. Headers of interim (1xx) responses and of a proxy's
// answer to CONNECT are not kept.
struct Head {
    int status = 0;
    std::vector<Header> headers;
    // The body length the response declares with Content-Length (none for a chunked or
    // connection-delimited body).
    std::optional<std::uint64_t> content_length;

    // The value of the first header of this name, compared without case.
    const std::string* header(std::string_view name) const;
};

enum class ErrorKind {
    // The transfer could not be set up (bad URL, scheme other than http/https, no memory).
    Build,
    // No response head arrived: name resolution, connection, TLS, or a malformed answer.
    Send,
    // The connect time-out or the stall limit ran out.
    Timeout,
    // The body failed after the head had arrived.
    Body,
    // The connection ended before the body length that Content-Length announced.
    ShortBody,
    // The body is longer than Request::max_body.
    TooLarge,
    // The stop token was triggered.
    Stopped,
};

struct Error {
    ErrorKind kind = ErrorKind::Send;
    // libcurl's own description; it may name the host, so it is not for texts that must not.
    std::string detail;

    // One line that names the phase that failed and never the URL: "error sending request",
    // "error decoding response body", "operation timed out", ...
    std::string text() const;
};

template <class T>
using HttpResult = std::expected<T, Error>;

namespace detail {
struct Transfer;
}

// One response whose body is still to be read. Move-only; dropping it abandons the transfer.
class Response {
public:
    Response(Response&&) noexcept;
    Response& operator=(Response&&) noexcept;
    ~Response();

    const Head& head() const { return m_head; }
    // Body bytes handed out by next() so far.
    std::uint64_t received() const { return m_received; }

    // The next chunk of the body as libcurl delivered it (never empty; after the request's headroom),
    // or none once the body has
    // ended. A failed body, a time-out or a triggered stop token fail it; after a stop the response
    // can still be read. One read at a time.
    boost::asio::awaitable<HttpResult<std::optional<Bytes>>> next(std::stop_token stop = {});

    // No stall limit from now on.
    void lift_stall_limit();

private:
    friend class Engine;
    Response(std::shared_ptr<detail::Transfer> transfer, Head head);

    std::shared_ptr<detail::Transfer> m_transfer;
    Head m_head;
    std::uint64_t m_received = 0;
};

class Engine {
public:
    // The engine's thread starts with its first request.
    Engine();
    // Abandons every transfer and joins the thread. Reads still waiting fail with Stopped.
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Sends a GET request and waits for the final response's head. Callable from any coroutine; it
    // resumes on the coroutine's own executor. A triggered stop token abandons the request. Not a
    // coroutine itself, so a braced request may be passed straight in.
    boost::asio::awaitable<HttpResult<Response>> get(Request request, std::stop_token stop = {});

    // Transfers in flight, for checking that finished and abandoned ones are let go.
    std::size_t active() const;

    struct Impl;

private:
    static boost::asio::awaitable<HttpResult<Response>> send(std::shared_ptr<Impl> impl, Request request,
                                                             std::stop_token stop);
    std::shared_ptr<Impl> m_impl;
};

}  // namespace ombrix::http
