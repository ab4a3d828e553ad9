/*
 * Turns a web address into a running log download, or into a refusal made of a kind and a
 * sentence. The address is requested hop by hop, then the final response passes through ever
 * costlier checks: status, content type, and at last the first body bytes. Those bytes are kept
 * and travel on with the open response, so the streaming task continues the same body instead of
 * asking for it again. An id is taken and the registry touched only after the last check, so a
 * refusal leaves no trace in either.
 */
#include "src/log_url/log_url.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "framework/invoke.hpp"

namespace ombrix::log_url {

namespace {

constexpr std::string_view kInvalidUrl = "Only http:// and https:// URLs are supported.";
constexpr std::string_view kAuth = "This link requires signing in or permission to access.";
constexpr std::string_view kNotFound = "File not found (404).";
constexpr std::string_view kHtml =
    "This URL returned a web page instead of a WPILOG file. It may require signing in or a direct download link.";
constexpr std::string_view kEmpty = "It's empty.";
constexpr std::string_view kNotWpilog = "It isn't a WPILOG file.";
constexpr std::string_view kTooManyRedirects = "Too many redirects.";
constexpr std::string_view kUnsupportedRedirect = "Redirected to an unsupported URL scheme.";

// Both signatures are six bytes long, so one read of six body bytes is enough to compare with
// either. A signature of another length would need a change to the read loop in `start_log_url`.
constexpr std::array<std::uint8_t, 6> kXzMagic{0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr std::string_view kWpilogMagic = "WPILOG";
// The redirects that are followed; other 3xx answers are final.
constexpr std::array kRedirectStatuses{301, 302, 303, 307, 308};

struct Phrase {
    int status;
    std::string_view text;
};

// The phrases of the status code registry before RFC 9110, plus 418.
constexpr std::array<Phrase, 63> kPhrases{{
    {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
    {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
    {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
    {208, "Already Reported"}, {226, "IM Used"},
    {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
    {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
    {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
    {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
    {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
    {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
    {418, "I'm a teapot"}, {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"},
    {424, "Failed Dependency"}, {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"},
    {429, "Too Many Requests"}, {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
    {510, "Not Extended"}, {511, "Network Authentication Required"},
}};

// The result fits each `expected` here that has LogUrlError as its error type, so the redirect
// loop and `start_log_url` can both return it directly.
std::unexpected<LogUrlError> refuse(std::string_view kind, std::string message) {
    return std::unexpected(LogUrlError{std::string(kind), std::move(message)});
}

// The client's one-line description of a failed request: the phase, then the URL.
std::string request_failure(const http::Error& error, std::string_view url) {
    return fmt::format("{} for url ({})", error.text(), url);
}

// An empty text passes. Bytes from 0x80 up fail whether char is signed or not: they are either
// negative or above 0x7E.
bool visible_ascii_or_tab(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// A missing or unreadable header counts as not HTML, which leaves the decision to the first body
// bytes. For example "Text/HTML ; charset=utf-8" is cut to "Text/HTML ", trimmed, lowered to
// "text/html" and matches.
bool is_html(const std::string* content_type) {
    if (!content_type || !visible_ascii_or_tab(*content_type)) return false;
    std::string_view type(*content_type);
    // Without a semicolon `find` gives npos, and the whole value is kept.
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    std::string lower(type);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower == "text/html" || lower == "application/xhtml+xml";
}

// None means that the status passes. A redirect that wasn't followed ends here as an error too:
// 304 gives "Server returned HTTP 304 Not Modified.", while 599, which has no phrase, gives
// "Server returned HTTP 599."
std::optional<LogUrlError> judge_status(int status) {
    if (status == 401 || status == 403) return LogUrlError{"auth", std::string(kAuth)};
    if (status == 404) return LogUrlError{"http", std::string(kNotFound)};
    if (status >= 200 && status <= 299) return std::nullopt;
    if (auto phrase = reason_phrase(status))
        return LogUrlError{"http", fmt::format("Server returned HTTP {} {}.", status, *phrase)};
    return LogUrlError{"http", fmt::format("Server returned HTTP {}.", status)};
}

// The response that is judged: the first one that is not a redirect this code follows.
struct Answered {
    http::Response response;
    // The address that gave this response, which after redirects is not the one the page asked
    // for.
    Url url;
};

// `host` is a reference held across suspensions, so the caller must keep it alive until this
// coroutine ends; `start_log_url` does so by awaiting it at once. The loop sends at most ten
// requests: the tenth followable redirect brings `requested` to ten entries, and the policy
// refuses it.
boost::asio::awaitable<std::expected<Answered, LogUrlError>> request_following_redirects(const LogUrlHost& host,
                                                                                         Url url) {
    std::vector<Url> requested;
    for (;;) {
        http::Request request{
            .url = url.href(),
            .user_agent = fmt::format("OmbrixStudio/{}", host.version),
            .proxy = http::Proxy::FromEnvironment,
            .connect_timeout = host.connect_timeout,
            .stall_limit = host.stall_limit,
            .headroom = kFrameHeaderSize,
        };
        auto response = co_await host.engine->get(std::move(request), host.page_left);
        // The failure names the URL of this hop, which may differ from the address the page gave.
        if (!response) co_return refuse("network", request_failure(response.error(), url.href()));
        const int status = response->head().status;
        // Points into the response, so it must be parsed before the response is moved out.
        const std::string* location = response->head().header("location");
        if (!location || std::ranges::find(kRedirectStatuses, status) == kRedirectStatuses.end())
            co_return Answered{std::move(*response), std::move(url)};
        // The current URL is handed over as the base for a Location that is relative.
        auto target = Url::parse(*location, &url);
        // A Location that is no URL leaves the redirect itself as the answer.
        if (!target) co_return Answered{std::move(*response), std::move(url)};
        // Recorded before the policy is asked, because its count includes the redirect being
        // judged. Repeated URLs are kept, so a redirect loop ends by the count.
        requested.push_back(url);
        if (auto refused = log_url_redirect_policy(*target, requested))
            co_return refuse("network", fmt::format("error following redirect for url ({})", target->href()));
        url = std::move(*target);
    }
}

}  // namespace

// The view refers to the constant table and stays valid for the whole run of the program.
std::optional<std::string_view> reason_phrase(int status) {
    auto it = std::ranges::find(kPhrases, status, &Phrase::status);
    if (it == kPhrases.end()) return std::nullopt;
    return it->text;
}

// The count is tested first, so a tenth redirect is refused even when its scheme is fine.
std::optional<std::string> log_url_redirect_policy(const Url& target, std::span<const Url> requested) {
    if (requested.size() >= 10) return std::string(kTooManyRedirects);
    if (target.scheme() == "http" || target.scheme() == "https") return std::nullopt;
    return std::string(kUnsupportedRedirect);
}

// The arguments are taken by value because the coroutine suspends, and references to a caller's
// temporaries could dangle by the time it resumes.
boost::asio::awaitable<std::expected<LogUrlStart, LogUrlError>> start_log_url(LogUrlHost host, std::string window_label,
                                                                              std::string url,
                                                                              framework::ChannelSender on_event) {
    if (!is_http_url(url)) co_return refuse("invalid", std::string(kInvalidUrl));
    auto parsed = Url::parse(url);
    if (!parsed) co_return refuse("invalid", std::string(kInvalidUrl));

    auto answered = co_await request_following_redirects(host, std::move(*parsed));
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    // `response` and `head` refer into `answered`; they may be read only until the response is
    // moved into the task below.
    http::Response& response = answered->response;
    const http::Head& head = response.head();
    if (auto refused = judge_status(head.status)) co_return std::unexpected(std::move(*refused));
    // Judged after the status, so a 404 with an HTML error page is reported as not found and not
    // as a web page.
    if (is_html(head.header("content-type"))) co_return refuse("html", std::string(kHtml));

    LogUrlStart start;
    start.final_url = answered->url.href();
    // A header with other characters is left out of the answer; it is no reason to refuse the log.
    if (const std::string* disposition = head.header("content-disposition"); disposition && visible_ascii_or_tab(*disposition))
        start.content_disposition = *disposition;
    start.content_length = head.content_length;

    // The first bytes tell a log from anything else; whole chunks are kept, so none is read twice.
    std::vector<std::uint8_t> first;
    // Chunks may be of any size: payloads of 4 and 5 bytes take two rounds and leave 9 bytes in
    // `first`, all of which go to the task.
    while (first.size() < kXzMagic.size()) {
        auto chunk = co_await response.next(host.page_left);
        // A ShortBody error is let through here and handled as the end of the body, so the refusal
        // speaks of the file and not of the network.
        if (!chunk && chunk.error().kind != http::ErrorKind::ShortBody)
            co_return refuse("network", fmt::format("Download failed: {}", chunk.error().text()));
        // The body ended before six bytes came: none at all reads as empty, three bytes as not a
        // WPILOG file.
        if (!chunk || !*chunk) {
            co_return refuse("invalid-log", std::string(first.empty() ? kEmpty : kNotWpilog));
        }
        // Skips the room in front of the payload: with 9 bytes of room, a 13-byte chunk adds 4
        // bytes.
        first.insert(first.end(), (*chunk)->begin() + kFrameHeaderSize, (*chunk)->end());
    }
    // This form of `std::equal` doesn't check the length of `first`; the loop above guarantees the
    // six bytes it reads. An xz match covers only the outer format, not what is packed inside.
    const bool xz = std::equal(kXzMagic.begin(), kXzMagic.end(), first.begin());
    const bool plain = std::equal(kWpilogMagic.begin(), kWpilogMagic.end(), first.begin(),
                                  [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
    if (!xz && !plain) co_return refuse("invalid-log", std::string(kNotWpilog));
    // From here on the body may take its time: the page can cancel the download by its id.
    response.lift_stall_limit();

    // No co_await follows, so nothing suspends the coroutine between these last checks and the
    // start of the task.
    if (!host.window_open()) co_return refuse("network", "The window that asked for the log has closed.");
    // The page that asked has left and has its answer already: it gets no download it cannot cancel.
    if (host.page_left.stop_requested()) co_return refuse("network", std::string(framework::kPageLeftText));
    start.id = next_download_id();
    UrlDownload download{std::move(window_label), {}};
    // Taken while the signal is still in `download`, which is moved into the registry on the next
    // line.
    std::stop_token cancel = download.cancel_signal.token();
    // Registered before the task starts: a task that ended first would remove nothing, and its
    // entry would then stay behind.
    host.downloads->register_download(start.id, std::move(download));
    spawn_url_download(host.executor, DownloadTask{
                                          .response = std::move(response),
                                          .first_bytes = std::move(first),
                                          .xz = xz,
                                          .announced_length = start.content_length,
                                          .channel = std::move(on_event),
                                          .cancel = std::move(cancel),
                                          .page_left = host.page_left,
                                          .id = start.id,
                                          .downloads = host.downloads,
                                      });
    co_return start;
}

}  // namespace ombrix::log_url
