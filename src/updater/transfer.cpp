/*
 * Fetches a channel's feed and an update's package over HTTPS. check_feed and download_package
 * both send their request through get_following, which handles redirects and hands back a response
 * whose body is still unread; they then check the status and collect the body chunk by chunk. The
 * feed's body goes on to evaluate_release, and the package's to verify_update_package before it is
 * returned. The coroutines keep references to the engine and to the updater or update, so these
 * must outlive the awaited call.
 */
#include "src/updater/transfer.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "base/http/http.hpp"
#include "base/json/json.hpp"
#include "base/url/url.hpp"

// GCC 12 takes Asio's coroutine frames, which its own allocator pairs with their delete, for a
// mismatched new and delete once the frame of get_following is inlined; a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ombrix::updater {

namespace {

namespace asio = boost::asio;

// Redirects followed after the first request, so one call sends at most 11 requests; a redirect in
// answer to the eleventh is an error.
constexpr int kMaxRedirects = 10;

// Other 3xx statuses, such as 304, are not followed. They go back to the callers, whose check for
// 2xx turns them into errors.
bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The feed is not signed: one plain step would let anyone on the path hold updates back, or offer an
// older signed release on a channel that takes any other version. So every step is https.
Status require_https(const std::string& url) {
    auto parsed = TRY(Url::parse(url));
    if (parsed.scheme() == "https") return {};
    return fail(fmt::format("{} {}", kNotHttps, parsed.href()));
}

// Sends GET to an https URL and follows redirects to https URLs only, up to a limit.
asio::awaitable<Result<http::Response>> get_following(http::Engine& engine, const UpdaterSettings& settings,
                                                      std::string url, std::string_view accept, std::uint64_t limit,
                                                      std::size_t read_ahead) {
    for (int hop = 0;; ++hop) {
        // Tested at the top of the loop so that the first URL and each redirect target pass the
        // same check before anything is sent; only the error's wording differs.
        if (auto secure = require_https(url); !secure)
            co_return fail(hop == 0 ? secure.error() : fmt::format("error following redirect: {}", secure.error()));
        http::Request request;
        request.url = url;
        request.headers = {{"Accept", std::string(accept)}};
        request.user_agent = settings.user_agent;
        request.connect_timeout = settings.connect_timeout;
        request.stall_limit = settings.stall_limit;
        request.max_body = limit;
        request.read_ahead = read_ahead;
        request.tolerate_bad_content_length = true;
        if (settings.extra_ca_file) request.ca_file = settings.extra_ca_file->string();
        auto response = co_await engine.get(std::move(request));
        if (!response) co_return fail(response.error().text());
        const auto& head = response->head();
        // Points into the response, so it must be used before this pass of the loop ends. A
        // redirect status without a Location header is returned like a final answer.
        const std::string* location = is_redirect(head.status) ? head.header("Location") : nullptr;
        if (!location) co_return std::move(*response);
        if (hop >= kMaxRedirects) co_return fail("error following redirect: too many redirects");
        // Resolved against the URL just requested, not the first one, so a relative Location
        // follows the latest hop.
        auto next = Url::parse(*location, url);
        if (!next) co_return fail(fmt::format("error following redirect: {}", next.error()));
        url = next->href();
    }
}

std::vector<std::pair<std::string, std::string>> header_pairs(const http::Head& head) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& header : head.headers) pairs.emplace_back(header.name, header.value);
    return pairs;
}

}  // namespace

// Gives the words that follow the code in download_package's error, for example "404 Not Found".
// Codes without an entry get the placeholder text.
std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
}

// The first Content-Length header decides: its parsed value is returned at once, and later ones
// are not looked at.
std::optional<std::uint64_t> announced_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        // The length test comes first because std::equal reads as many characters from the literal
        // as the name has. Only the name is lowered, the literal being lower-case already; the
        // cast matters because tolower is undefined for negative values.
        if (name.size() != 14 || !std::equal(name.begin(), name.end(), "content-length",
                                             [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            continue;
        return http::parse_content_length(value);
    }
    return std::nullopt;
}

// Returns a percentage only when it changes, so small chunks don't repeat it. With 1000 bytes
// announced, a first chunk of 255 gives 25, 4 more give nothing (259 is still 25), and 1 more
// gives 26. Without an announced length, or with zero, bytes are counted but no percentage is
// given, which also avoids dividing by zero.
std::optional<int> DownloadProgress::add(std::uint64_t length) {
    m_received += length;
    if (!m_announced || *m_announced == 0) return std::nullopt;
    // Exact for any length: received × 100 ÷ announced without overflow, then capped.
    unsigned __int128 scaled = static_cast<unsigned __int128>(m_received) * 100 / *m_announced;
    int percent = scaled > 100 ? 100 : static_cast<int>(scaled);
    if (m_last == percent) return std::nullopt;
    m_last = percent;
    return percent;
}

asio::awaitable<Result<std::optional<PendingUpdate>>> check_feed(http::Engine& engine, const ChannelUpdater& updater) {
    const auto& settings = *updater.settings;
    // The layer's own read-ahead; named outside the co_await, where this compiler mishandles a braced
    // temporary.
    const std::size_t read_ahead = http::Request{}.read_ahead;
    auto response = co_await get_following(engine, settings, updater.endpoint, "application/json", settings.feed_limit,
                                           read_ahead);
    if (!response) co_return fail(std::move(response.error()));
    int status = response->head().status;
    // No content means no update, the same empty result as a release the rule doesn't offer. It
    // must be tested before the 2xx check, which would let it through to the JSON parser.
    if (status == 204) co_return std::optional<PendingUpdate>();
    if (status < 200 || status > 299) co_return fail(std::string(kFeedStatusText));
    std::string body;
    for (;;) {
        auto chunk = co_await response->next();
        if (!chunk) co_return fail(chunk.error().text());
        // A chunk without a value marks the end of the body, unlike a failed one, which is an
        // error.
        if (!*chunk) break;
        body.append((*chunk)->begin(), (*chunk)->end());
    }
    auto document = json::parse(body);
    if (!document) co_return fail(fmt::format("error decoding response body: {}", document.error()));
    co_return evaluate_release(updater, *document);
}

asio::awaitable<Result<std::string>> download_package(http::Engine& engine, const PendingUpdate& update,
                                                      std::function<void(int)> percent) {
    const auto& settings = *update.settings;
    // A package that could never verify is not fetched at all.
    if (auto key = update_key(update); !key) co_return fail(std::move(key.error()));
    auto response = co_await get_following(engine, settings, update.download_url, "application/octet-stream",
                                           settings.package_limit, settings.package_read_ahead);
    if (!response) co_return fail(std::move(response.error()));
    int status = response->head().status;
    if (status < 200 || status > 299)
        co_return fail(fmt::format("Download request failed with status: {} {}", status, reason_phrase(status)));
    auto announced = announced_length(header_pairs(response->head()));
    DownloadProgress progress(announced);
    std::string body;
    // The layer has refused an announced length above the limit, so the whole body fits at once.
    if (announced) body.reserve(static_cast<std::size_t>(std::min(*announced, settings.package_limit)));
    for (;;) {
        auto chunk = co_await response->next();
        if (!chunk) co_return fail(chunk.error().text());
        if (!*chunk) break;
        // The progress is updated even when no callback was given. A reported 100 means that the
        // announced bytes have arrived, not that the package is verified, which happens after the
        // loop.
        if (auto sent = progress.add((*chunk)->size()); sent && percent) percent(*sent);
        body.append((*chunk)->begin(), (*chunk)->end());
    }
    // The signature covers the whole package, so it can be checked only once the last chunk is in.
    // On failure the bytes are dropped and the caller gets just the error.
    auto verified = verify_update_package(body, update);
    if (!verified) co_return fail(std::move(verified.error()));
    co_return body;
}

}  // namespace ombrix::updater
