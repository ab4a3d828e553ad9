/*
 * Runs HTTP requests on threads of their own and hands the results to blocking callers. `fetch`
 * registers a Transfer under an id, `fetch_send` starts its thread, and libcurl's callbacks there
 * publish the head and fill a bounded buffer that `fetch_read_body` empties. Both sides meet at
 * the transfer's mutex and its condition variable, while the client's own mutex guards just the
 * map of ids. A transfer leaves the map before it is stopped, so a single caller joins its thread.
 */
#include "framework/plugins/http/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "base/http/curl_descriptors.hpp"

namespace ombrix::plugins::http {

namespace {

constexpr std::string_view kCanceled = "Request canceled";
// The body waits in memory up to this much; beyond it the transfer pauses until the page reads.
constexpr std::size_t kBufferLimit = 1 << 20;

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::string unknown_rid(std::uint32_t rid) { return fmt::format("no request with id {}", rid); }

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The lambda takes unsigned char because std::tolower is undefined for negative values.
std::string lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // Header lines arrive from libcurl with their line ending, so CR and LF are cut here too.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

}  // namespace

std::string url_not_allowed_text(std::string_view url) { return fmt::format("url not allowed on the configured scope: {}", url); }

// The mutex guards `started`, `head`, `error`, `buffer` and `body_done`. `changed` is signalled
// for each change a caller or the transfer's thread may be waiting for.
struct HttpClient::Transfer {
    std::uint32_t rid = 0;
    UrlScope scope;
    FetchRequest request;

    std::mutex mutex;
    std::condition_variable changed;
    // Atomic, since the progress callback and `run` read it without the lock.
    std::atomic<bool> cancelled{false};
    bool started = false;
    std::optional<FetchResponse> head;
    std::optional<std::string> error;  // before the head: the request failed; after it: the body did
    std::string buffer;
    bool body_done = false;
    std::thread thread;

    // Owned by the transfer's thread while it runs.
    std::string current_url;
    long hops = 0;
    bool redirecting = false;
    std::string location;
    std::string status_text;
    HeaderList headers;
    CURL* curl = nullptr;

    // Sets `error` and `body_done` together, so a caller waiting for the head and one waiting for
    // the body both wake.
    void fail_with(std::string text) {
        std::lock_guard lock(mutex);
        error = std::move(text);
        body_done = true;
        changed.notify_all();
    }

    void stop() {
        cancelled = true;
        {
            // Taking the lock after setting the flag closes a gap: a waiter that has just tested
            // its condition but does not sleep yet would otherwise miss the signal.
            std::lock_guard lock(mutex);
            changed.notify_all();
        }
        // Joined without the lock, because the ending thread needs the mutex in `fail_with`.
        // Callers must not hold it either.
        if (thread.joinable()) thread.join();
    }

    // Called for each header line. Any return value other than the line's length would make
    // libcurl abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // A status line opens a new header block, so what an interim response or an earlier
            // hop left is dropped.
            t.headers.clear();
            t.redirecting = false;
            t.location.clear();
            auto first = line.find(' ');
            auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
            // In `HTTP/1.1 404 Not Found` the spaces at 8 and 12 frame the code, and the text
            // after the second is `Not Found`. Without a second space the text is empty.
            t.status_text = second == std::string_view::npos ? "" : std::string(trim(line.substr(second + 1)));
        } else if (trim(line).empty()) {
            long status = 0;
            curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
            // After a 1xx block the real response is still to come, so no head is published.
            if (status < 200) return line.size();
            // With a maximum of 2, the redirects at hops 0 and 1 are followed and the one at hop 2
            // is answered as the response. A redirect without a Location is answered too.
            if (is_redirect(status) && !t.location.empty() && t.hops < t.request.max_redirections) {
                t.redirecting = true;
                return line.size();
            }
            // From here `fetch_send` can return while this thread goes on to the body.
            std::lock_guard lock(t.mutex);
            t.head = FetchResponse{t.rid, status, t.status_text, t.headers, t.current_url};
            t.changed.notify_all();
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto name = lower(trim(line.substr(0, colon)));
            auto value = std::string(trim(line.substr(colon + 1)));
            if (name == "location") t.location = value;
            t.headers.emplace_back(std::move(name), std::move(value));
        }
        return line.size();
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& t = *static_cast<Transfer*>(self);
        std::size_t bytes = size * count;
        // The body of a followed redirect is counted as taken but never shown to the page.
        if (t.redirecting) return bytes;
        std::unique_lock lock(t.mutex);
        // The limit is tested before appending, so the buffer may pass it by one piece. Blocking
        // here stops reading from the connection until `fetch_read_body` empties the buffer.
        t.changed.wait(lock, [&] { return t.cancelled || t.buffer.size() < kBufferLimit; });
        // Taking 0 bytes of a piece makes libcurl end the transfer with a write error.
        if (t.cancelled) return 0;
        t.buffer.append(data, bytes);
        t.changed.notify_all();
        return bytes;
    }

    // A nonzero answer aborts the transfer. This reaches a cancelled request even while no data
    // flows.
    static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer*>(self)->cancelled ? 1 : 0;
    }

    // One request and its redirections, each checked against the scope before it is sent.
    void run() {
        current_url = request.url;
        std::string method = request.method;
        std::optional<std::string> body = request.body;
        HeaderList request_headers = request.headers;
        char error_text[CURL_ERROR_SIZE] = {};
        // Each hop gets a fresh handle, so no option of the previous request carries over.
        for (;; ++hops) {
            std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
            if (!handle) return fail_with("failed to start the request");
            curl = handle.get();
            std::unique_ptr<curl_slist, SlistCleanup> list;
            for (const auto& [name, value] : request_headers) {
                auto line = fmt::format("{}: {}", name, value);
                auto grown = curl_slist_append(list.get(), line.c_str());
                if (!grown) return fail_with("failed to start the request");
                (void)list.release();
                // Appending returns the list's head, which is the same pointer from the second
                // header on. Ownership is released first, or `reset` would free the list just
                // extended. When appending fails, `list` still owns the old one.
                list.reset(grown);
            }
            error_text[0] = 0;
            curl_easy_setopt(curl, CURLOPT_URL, current_url.c_str());
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            // libcurl must not follow redirects by itself, since the loop checks every target
            // against the scope.
            curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
            // Signals for timeouts are not usable in a program with several threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
            curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
            curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
            curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
            // libcurl calls the progress function only with this switched off.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
            if (request.connect_timeout_ms)
                curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(*request.connect_timeout_ms));
            if (method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
            else if (method != "GET") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
            if (body) {
                // The size is given explicitly because the body may contain zero bytes. libcurl
                // does not copy the data, so `body` must stay unchanged until the transfer ends.
                curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            }

            CURLcode code = ombrix::http::perform_easy(curl);
            curl = nullptr;
            // Tested before the result code, because a cancelled transfer also ends in a libcurl
            // error and should report the cancellation.
            if (cancelled) return fail_with(std::string(kCanceled));
            if (code != CURLE_OK) {
                return fail_with(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(code)));
            }
            if (!redirecting) break;

            auto base = Url::parse(current_url);
            // A relative location is resolved against the current URL: `two` seen at `/a/one`
            // leads to `/a/two`.
            auto next = base ? Url::parse(location, &*base) : base;
            if (!next) return fail_with(fmt::format("invalid redirection to {}", location));
            if ((next->scheme() != "http" && next->scheme() != "https") || !scope.allows(*next))
                return fail_with(url_not_allowed_text(next->href()));
            // Credentials are meant for the origin they were given to.
            if (next->origin() != base->origin()) {
                // The headers are removed for all later hops too, even if one leads back to the
                // first origin.
                std::erase_if(request_headers, [](const auto& header) {
                    auto name = lower(header.first);
                    return name == "authorization" || name == "cookie";
                });
            }
            long status = 0;
            curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
            // A POST answered with 301, 302 or 303 goes on as a GET without a body; 307 and 308
            // repeat method and body. A HEAD stays a HEAD.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                if (method != "HEAD") method = "GET";
                body.reset();
            }
            current_url = next->href();
        }
        std::lock_guard lock(mutex);
        body_done = true;
        changed.notify_all();
    }
};

HttpClient::HttpClient(SharedResourceIds ids) : m_ids(std::move(ids)) {
    static std::once_flag once;
    // libcurl's global setup is done once per process, however many clients exist.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpClient::~HttpClient() { cancel_all(); }

void HttpClient::cancel_all() {
    std::map<std::uint32_t, std::shared_ptr<Transfer>> transfers;
    {
        std::lock_guard lock(m_mutex);
        // The map is emptied under the lock and the threads are joined after it, so other calls
        // are not held up by the waiting.
        transfers.swap(m_transfers);
    }
    for (auto& [rid, transfer] : transfers) transfer->stop();
}

Result<std::uint32_t> HttpClient::fetch(const UrlScope& scope, FetchRequest request) {
    auto url = Url::parse(request.url);
    if (!url) return fail(fmt::format("invalid URL {}: {}", request.url, url.error()));
    if ((url->scheme() != "http" && url->scheme() != "https") || !scope.allows(*url))
        return fail(url_not_allowed_text(request.url));
    // The parsed form is what gets requested, so the URL sent is the one the scope was asked
    // about.
    request.url = url->href();
    auto transfer = std::make_shared<Transfer>();
    transfer->scope = scope;
    transfer->request = std::move(request);
    std::lock_guard lock(m_mutex);
    transfer->rid = m_ids->next();
    m_transfers.emplace(transfer->rid, transfer);
    return transfer->rid;
}

// The shared pointer keeps the transfer alive for a waiting call after another call has removed it
// from the map.
Result<std::shared_ptr<HttpClient::Transfer>> HttpClient::find(std::uint32_t rid) const {
    std::lock_guard lock(m_mutex);
    auto it = m_transfers.find(rid);
    if (it == m_transfers.end()) return fail(unknown_rid(rid));
    return it->second;
}

// Whoever gets the transfer must call `stop`, since destroying a joinable std::thread terminates
// the program. A second caller gets null.
std::shared_ptr<HttpClient::Transfer> HttpClient::take(std::uint32_t rid) {
    std::lock_guard lock(m_mutex);
    auto node = m_transfers.extract(rid);
    return node ? std::move(node.mapped()) : nullptr;
}

Result<FetchResponse> HttpClient::fetch_send(std::uint32_t rid) {
    auto transfer = TRY(find(rid));
    std::unique_lock lock(transfer->mutex);
    if (transfer->started) return fail(fmt::format("request {} was already sent", rid));
    transfer->started = true;
    // `stop` sets the flag and then takes this same lock. So either the flag is seen here and no
    // thread starts, or `stop` finds the thread and joins it.
    if (transfer->cancelled) return fail(std::string(kCanceled));
    transfer->thread = std::thread([t = transfer.get()] { t->run(); });
    transfer->changed.wait(lock, [&] { return transfer->head || transfer->error || transfer->cancelled; });
    // An arrived head wins over a later failure, which `fetch_read_body` then reports.
    if (transfer->head) return *transfer->head;
    auto text = transfer->cancelled ? std::string(kCanceled) : *transfer->error;
    // `stop` locks this mutex itself and joins a thread that may need it.
    lock.unlock();
    if (auto gone = take(rid)) gone->stop();
    return fail(std::move(text));
}

Result<std::optional<std::string>> HttpClient::fetch_read_body(std::uint32_t rid) {
    auto transfer = TRY(find(rid));
    std::unique_lock lock(transfer->mutex);
    if (!transfer->head) return fail(fmt::format("request {} has no response yet", rid));
    transfer->changed.wait(lock, [&] { return !transfer->buffer.empty() || transfer->body_done || transfer->cancelled; });
    // Buffered bytes come before any error: if 300 bytes arrive and the connection then breaks,
    // one call returns them and the next one fails. After that the id is unknown.
    if (!transfer->buffer.empty()) {
        std::string piece;
        piece.swap(transfer->buffer);
        // Wakes `on_body` if it is waiting for room.
        transfer->changed.notify_all();
        return std::optional<std::string>(std::move(piece));
    }
    auto error = transfer->cancelled ? std::optional<std::string>(kCanceled) : transfer->error;
    lock.unlock();
    if (auto gone = take(rid)) gone->stop();
    if (error) return fail(*error);
    return std::optional<std::string>();
}

// Also works before `fetch_send`, when there is no thread to join. Cancelling twice fails the
// second time, as the id is gone.
Status HttpClient::fetch_cancel(std::uint32_t rid) {
    auto transfer = take(rid);
    if (!transfer) return fail(unknown_rid(rid));
    transfer->stop();
    return {};
}

Status HttpClient::fetch_cancel_body(std::uint32_t rid) { return fetch_cancel(rid); }

std::size_t HttpClient::size() const {
    std::lock_guard lock(m_mutex);
    return m_transfers.size();
}

}  // namespace ombrix::plugins::http
