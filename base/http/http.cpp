#include "base/http/http.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/http/curl_descriptors.hpp"
#include "base/runtime/pending_waits.hpp"

namespace ombrix::http {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Outcome = HttpResult<std::optional<Bytes>>;

namespace {

// libcurl hands the body over in pieces of at most this size. Kept below the allocator's threshold for
// mapping fresh pages, so that each chunk's buffer comes from memory already in use: with larger
// pieces every chunk paid for new pages and plain downloads ran a fifth slower.
constexpr long kReceiveBuffer = 100 * 1024;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n";
    auto start = text.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return {};
    auto end = text.find_last_not_of(kSpace);
    return text.substr(start, end - start + 1);
}

// The first environment variable of the two that is set (empty counts as set), or none.
const char* environment(const char* lower, const char* upper) {
    if (const char* value = std::getenv(lower)) return value;
    return std::getenv(upper);
}

std::unexpected<Error> failure(ErrorKind kind, std::string detail = {}) {
    return std::unexpected(Error{kind, std::move(detail)});
}

struct EasyCleanup {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistCleanup {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string Error::text() const {
    switch (kind) {
    case ErrorKind::Build: return "error building request";
    case ErrorKind::Send: return "error sending request";
    case ErrorKind::Timeout: return "operation timed out";
    case ErrorKind::Body:
    case ErrorKind::ShortBody: return "error decoding response body";
    case ErrorKind::TooLarge: return "response body is too large";
    case ErrorKind::Stopped: return "request cancelled";
    }
    return "error sending request";
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
        length = length * 10 + digit;
    }
    return length;
}

const std::string* Head::header(std::string_view name) const {
    for (const auto& header : headers)
        if (iequals(header.name, name)) return &header.value;
    return nullptr;
}

namespace detail {

using StopCallback = std::stop_callback<std::function<void()>>;

// A read (or the wait for the head) that is parked until the transfer has something for it.
struct Waiter {
    // Queues the reader's resumption on its own executor, and with it the stop callback, which is
    // destroyed there: never under the transfer's lock (its destructor waits for a callback running
    // elsewhere, which takes that lock) and never inside its own callback. Called under the lock.
    std::move_only_function<void(Outcome, std::unique_ptr<StopCallback>)> complete;
    std::unique_ptr<StopCallback> on_stop;
    bool for_head = false;
    std::uint64_t serial = 0;
};

struct Transfer {
    Transfer(std::shared_ptr<Engine::Impl> engine, Request request)
        : engine(std::move(engine)), request(std::move(request)) {}

    std::shared_ptr<Engine::Impl> engine;
    const Request request;

    // Owned by the engine's thread.
    std::unique_ptr<CURL, EasyCleanup> easy;
    std::unique_ptr<curl_slist, SlistCleanup> header_list;
    char error_text[CURL_ERROR_SIZE] = {};

    std::mutex mutex;
    // Guarded by the mutex.
    Head head;
    bool head_done = false;
    std::deque<Bytes> chunks;
    std::size_t queued = 0;
    std::uint64_t body_bytes = 0;
    bool ended = false;
    std::optional<Error> error;
    std::optional<Waiter> waiter;
    bool paused = false;
    bool stall_lifted = false;
    // A body framed here (tolerate_bad_content_length) has reached its length: libcurl was stopped
    // on purpose, and its failure is the body's end.
    bool complete_at_length = false;
    Clock::time_point last_activity = Clock::now();

    std::uint64_t next_serial = 0;

    // Under the lock: hands the waiter (if any) its outcome.
    void wake(Outcome outcome) {
        if (!waiter) return;
        auto taken = std::move(*waiter);
        waiter.reset();
        taken.complete(std::move(outcome), std::move(taken.on_stop));
    }

    // Under the lock: what a waiting or arriving reader gets now, if anything.
    std::optional<Outcome> ready(bool for_head) {
        if (for_head) {
            if (head_done) return Outcome(std::nullopt);
            if (error) return Outcome(std::unexpected(*error));
            if (ended) return Outcome(std::unexpected(Error{ErrorKind::Send, "no response"}));
            return std::nullopt;
        }
        if (!chunks.empty()) {
            Bytes chunk = std::move(chunks.front());
            chunks.pop_front();
            queued -= chunk.size() - request.headroom;
            return Outcome(std::optional<Bytes>(std::move(chunk)));
        }
        if (error) return Outcome(std::unexpected(*error));
        if (ended) return Outcome(std::nullopt);
        return std::nullopt;
    }
};

}  // namespace detail

using detail::Transfer;

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
    Impl() {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = new_multi();
    }
    ~Impl() {
        if (multi) curl_multi_cleanup(multi);
    }

    CURLM* multi = nullptr;
    std::thread thread;
    // Owned by the engine's thread, which performs the transfers.
    TransferDescriptors descriptors;

    std::mutex commands_mutex;
    std::vector<std::move_only_function<void()>> commands;
    bool stopping = false;

    // Owned by the engine's thread.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers;
    std::atomic<std::size_t> active{0};

    // Runs `command` on the engine's thread, which the first command starts; false once the engine
    // has stopped.
    bool post(std::move_only_function<void()> command) {
        {
            std::lock_guard lock(commands_mutex);
            if (stopping) return false;
            commands.push_back(std::move(command));
            if (!thread.joinable()) thread = std::thread([this] { run(); });
        }
        curl_multi_wakeup(multi);
        return true;
    }

    void start(const std::shared_ptr<Transfer>& transfer) {
        if (!post([this, transfer] { add(transfer); }))
            finish(*transfer, failure(ErrorKind::Stopped, "the HTTP engine has stopped").error());
    }

    void abandon(const std::shared_ptr<Transfer>& transfer) {
        post([this, transfer] { remove(*transfer); });
    }

    void resume(const std::shared_ptr<Transfer>& transfer) {
        post([this, transfer] {
            if (!transfer->easy) return;
            {
                std::lock_guard lock(transfer->mutex);
                transfer->last_activity = Clock::now();
            }
            // libcurl hands over the data it held back inside this call, and that may be the body's
            // last bytes. A body framed here ends there; libcurl answers its stop (or any failure of
            // the held data) here and never reports the transfer as done, so the transfer ends now
            // rather than when the connection does.
            CURLcode code = curl_easy_pause(transfer->easy.get(), CURLPAUSE_CONT);
            bool complete;
            {
                std::lock_guard lock(transfer->mutex);
                complete = transfer->complete_at_length;
            }
            if (code != CURLE_OK || complete) conclude(transfer, code);
        });
    }

    void run() {
        for (;;) {
            std::vector<std::move_only_function<void()>> now;
            {
                std::lock_guard lock(commands_mutex);
                if (stopping) break;
                now.swap(commands);
            }
            for (auto& command : now) command();
            int running = 0;
            descriptors.perform(multi, &running);
            collect_finished();
            int wait_ms = check_stalls();
            long curl_ms = -1;
            curl_multi_timeout(multi, &curl_ms);
            if (curl_ms >= 0) wait_ms = std::min<long>(wait_ms, curl_ms);
            curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        }
        // Whatever still runs is abandoned; readers still waiting learn it.
        for (auto& [easy, transfer] : transfers) {
            curl_multi_remove_handle(multi, easy);
            transfer->easy.reset();
            finish(*transfer, Error{ErrorKind::Stopped, "the HTTP engine has stopped"});
        }
        transfers.clear();
        active = 0;
    }

    void add(const std::shared_ptr<Transfer>& transfer) {
        auto built = configure(*transfer);
        if (!built) {
            transfer->easy.reset();
            finish(*transfer, built.error());
            return;
        }
        {
            std::lock_guard lock(transfer->mutex);
            transfer->last_activity = Clock::now();
        }
        if (curl_multi_add_handle(multi, transfer->easy.get()) != CURLM_OK) {
            transfer->easy.reset();
            finish(*transfer, Error{ErrorKind::Build, "the transfer could not be started"});
            return;
        }
        transfers.emplace(transfer->easy.get(), transfer);
        active = transfers.size();
    }

    void remove(Transfer& transfer) {
        if (!transfer.easy) return;
        curl_multi_remove_handle(multi, transfer.easy.get());
        transfers.erase(transfer.easy.get());
        transfer.easy.reset();
        active = transfers.size();
    }

    // Records the end of a transfer and wakes its reader.
    static void finish(Transfer& transfer, std::optional<Error> error) {
        std::lock_guard lock(transfer.mutex);
        if (error && !transfer.error) transfer.error = std::move(error);
        if (!error) transfer.ended = true;
        if (transfer.waiter) {
            if (auto outcome = transfer.ready(transfer.waiter->for_head)) transfer.wake(std::move(*outcome));
        }
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            auto it = transfers.find(message->easy_handle);
            if (it == transfers.end()) continue;
            conclude(it->second, message->data.result);
        }
    }

    // Ends a transfer that libcurl has finished with `code`, and wakes its reader.
    void conclude(std::shared_ptr<Transfer> transfer, CURLcode code) {
        auto error = outcome_of(*transfer, code);
        remove(*transfer);
        finish(*transfer, std::move(error));
    }

    // The end of a transfer as its reader sees it: none for a whole body.
    static std::optional<Error> outcome_of(Transfer& transfer, CURLcode code) {
        {
            std::lock_guard lock(transfer.mutex);
            if (transfer.complete_at_length) return std::nullopt;
            // libcurl ignored the length, so a connection that ends early is caught here.
            const auto& announced = transfer.head.content_length;
            if (code == CURLE_OK && transfer.request.tolerate_bad_content_length && announced &&
                transfer.body_bytes < *announced)
                return Error{ErrorKind::ShortBody, "the connection ended before the announced length"};
        }
        if (code == CURLE_OK) return std::nullopt;
        return classify(transfer, code);
    }

    static Error classify(Transfer& transfer, CURLcode code) {
        std::string detail = transfer.error_text[0] ? std::string(transfer.error_text) : curl_easy_strerror(code);
        bool head_done;
        {
            std::lock_guard lock(transfer.mutex);
            head_done = transfer.head_done;
        }
        if (code == CURLE_OPERATION_TIMEDOUT) return {ErrorKind::Timeout, std::move(detail)};
        if (code == CURLE_FILESIZE_EXCEEDED) return {ErrorKind::TooLarge, std::move(detail)};
        if (!head_done) {
            if (code == CURLE_URL_MALFORMAT || code == CURLE_OUT_OF_MEMORY)
                return {ErrorKind::Build, std::move(detail)};
            return {ErrorKind::Send, std::move(detail)};
        }
        if (code == CURLE_PARTIAL_FILE) return {ErrorKind::ShortBody, std::move(detail)};
        return {ErrorKind::Body, std::move(detail)};
    }

    // Fails every transfer whose reader has waited longer than its stall limit; answers how long the
    // loop may sleep before the next limit could run out.
    int check_stalls() {
        constexpr int kIdle = 1000;
        auto now = Clock::now();
        auto next = std::chrono::milliseconds(kIdle);
        std::vector<std::shared_ptr<Transfer>> stalled;
        for (auto& [easy, transfer] : transfers) {
            auto limit = transfer->request.stall_limit;
            if (limit.count() <= 0) continue;
            std::lock_guard lock(transfer->mutex);
            if (transfer->stall_lifted || !transfer->waiter || transfer->paused) continue;
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->last_activity);
            if (waited >= limit) stalled.push_back(transfer);
            else next = std::min(next, limit - waited);
        }
        for (auto& transfer : stalled) {
            remove(*transfer);
            finish(*transfer, Error{ErrorKind::Timeout, "no data arrived within the stall limit"});
        }
        return static_cast<int>(std::max<std::int64_t>(next.count(), 1));
    }

    static HttpResult<void> configure(Transfer& transfer) {
        const Request& request = transfer.request;
        std::string_view url = request.url;
        const bool https = url.size() >= 8 && iequals(url.substr(0, 8), "https://");
        if (!https && !(url.size() >= 7 && iequals(url.substr(0, 7), "http://")))
            return failure(ErrorKind::Build, "only http and https URLs are requested");
        transfer.easy.reset(curl_easy_init());
        CURL* easy = transfer.easy.get();
        if (!easy) return failure(ErrorKind::Build, "out of memory");
        transfer.engine->descriptors.watch(easy);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
        if (curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str()) != CURLE_OK)
            return failure(ErrorKind::Build, "the URL is not valid");
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!request.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file.c_str());
        curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
        if (!request.user_agent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
        if (request.connect_timeout.count() > 0)
            curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
        if (request.max_body)
            curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_body));
        // libcurl fails a transfer on a Content-Length it can't read; then the length is read and the
        // body framed here instead (on_header, on_body).
        if (request.tolerate_bad_content_length) curl_easy_setopt(easy, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);

        // An empty proxy text turns proxies off, also those the environment names.
        std::string proxy;
        if (request.proxy == Proxy::FromEnvironment) {
            const char* value = https ? environment("https_proxy", "HTTPS_PROXY") : environment("http_proxy", "HTTP_PROXY");
            if (value) proxy = value;
            if (const char* exceptions = environment("no_proxy", "NO_PROXY"))
                curl_easy_setopt(easy, CURLOPT_NOPROXY, exceptions);
        }
        curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());

        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers) {
            std::string line = name + ": " + value;
            curl_slist* grown = curl_slist_append(list, line.c_str());
            if (!grown) {
                curl_slist_free_all(list);
                return failure(ErrorKind::Build, "out of memory");
            }
            list = grown;
        }
        transfer.header_list.reset(list);
        if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        return {};
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        std::string_view line(data, length);
        std::lock_guard lock(transfer.mutex);
        transfer.last_activity = Clock::now();
        // Trailers of a chunked body come this way too; the head is complete by then.
        if (transfer.head_done) return length;
        if (line.starts_with("HTTP/")) {
            // A new status line: an interim response came before, or this is the first one.
            transfer.head = Head{};
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                int status = 0;
                for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
                    if (line[i] < '0' || line[i] > '9') break;
                    status = status * 10 + (line[i] - '0');
                }
                transfer.head.status = status;
            }
            return length;
        }
        std::string_view content = trim(line);
        if (content.empty()) {
            // The end of a head; an interim response's end changes nothing.
            if (transfer.head.status < 200) return length;
            if (transfer.request.tolerate_bad_content_length) {
                // A chunked body has no length, whatever Content-Length says.
                const std::string* value = transfer.head.header("Content-Length");
                if (value && !transfer.head.header("Transfer-Encoding"))
                    transfer.head.content_length = parse_content_length(*value);
                const auto& announced = transfer.head.content_length;
                const auto& limit = transfer.request.max_body;
                if (announced && limit && *announced > *limit) {
                    transfer.error = Error{ErrorKind::TooLarge, "the announced body is longer than allowed"};
                    return 0;
                }
                transfer.complete_at_length = announced == 0u;
            } else {
                curl_off_t announced = -1;
                curl_easy_getinfo(transfer.easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
                if (announced >= 0) transfer.head.content_length = static_cast<std::uint64_t>(announced);
            }
            transfer.head_done = true;
            transfer.wake(Outcome(std::nullopt));
            // An empty body is complete with its head; libcurl would wait for the connection's end.
            return transfer.complete_at_length ? 0 : length;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !transfer.head.headers.empty()) {
            // An obsolete folded line continues the previous header's value.
            auto& value = transfer.head.headers.back().value;
            value += ' ';
            value += content;
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        transfer.head.headers.push_back({std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto& transfer = *static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        std::lock_guard lock(transfer.mutex);
        if (length == 0) return 0;
        const bool reader_waits = transfer.waiter && !transfer.waiter->for_head;
        if (!reader_waits && transfer.queued + length > transfer.request.read_ahead) {
            // Held back inside libcurl until the reader asks for more.
            transfer.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        transfer.last_activity = Clock::now();
        // A body framed here ends at its announced length; libcurl is then stopped (by answering less
        // than it gave), as it would otherwise read on to the connection's end.
        std::size_t taken = length;
        if (transfer.request.tolerate_bad_content_length && transfer.head.content_length) {
            std::uint64_t left = *transfer.head.content_length - transfer.body_bytes;
            if (left <= length) {
                taken = static_cast<std::size_t>(left);
                transfer.complete_at_length = true;
            }
        }
        transfer.body_bytes += taken;
        if (transfer.request.max_body && transfer.body_bytes > *transfer.request.max_body) {
            transfer.error = Error{ErrorKind::TooLarge, "the body is longer than allowed"};
            return 0;
        }
        if (taken > 0) {
            // One allocation and one copy per chunk, with the caller's headroom in front.
            Bytes chunk;
            chunk.reserve(transfer.request.headroom + taken);
            chunk.resize(transfer.request.headroom);
            chunk.insert(chunk.end(), reinterpret_cast<const std::uint8_t*>(data),
                         reinterpret_cast<const std::uint8_t*>(data) + taken);
            if (reader_waits) {
                transfer.wake(Outcome(std::optional<Bytes>(std::move(chunk))));
            } else {
                transfer.chunks.push_back(std::move(chunk));
                transfer.queued += taken;
            }
        }
        return transfer.complete_at_length ? 0 : length;
    }
};

namespace {

// Parks the calling coroutine until the transfer has the head (for_head) or a chunk, an end or a
// failure for it, or until `stop` is triggered. `start` hands the transfer to the engine once the
// wait is in place.
asio::awaitable<Outcome> wait_for(std::shared_ptr<Transfer> transfer, bool for_head, std::stop_token stop,
                                  bool start) {
    auto initiate = [](auto handler, std::shared_ptr<Transfer> transfer, bool for_head, std::stop_token stop,
                       bool start) {
        using Handler = decltype(handler);
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        auto& pending = asio::use_service<runtime::detail::PendingWaits>(asio::query(executor, asio::execution::context));
        auto post = [executor](Handler handler, Outcome outcome, std::unique_ptr<detail::StopCallback> on_stop) {
            asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome),
                                  on_stop = std::move(on_stop)]() mutable {
                on_stop.reset();
                std::move(handler)(std::move(outcome));
            });
        };
        // Made before the wait is in place, so that a stop at any moment is seen: by this callback
        // once the waiter is there, or by the check below before.
        std::uint64_t serial;
        {
            std::lock_guard lock(transfer->mutex);
            serial = ++transfer->next_serial;
        }
        std::unique_ptr<detail::StopCallback> on_stop;
        if (stop.stop_possible()) {
            on_stop = std::make_unique<detail::StopCallback>(
                stop, std::function<void()>([weak = std::weak_ptr(transfer), serial] {
                    auto transfer = weak.lock();
                    if (!transfer) return;
                    std::lock_guard lock(transfer->mutex);
                    if (transfer->waiter && transfer->waiter->serial == serial) transfer->wake(failure(ErrorKind::Stopped));
                }));
        }
        {
            std::unique_lock lock(transfer->mutex);
            std::optional<Outcome> outcome = transfer->ready(for_head);
            if (!outcome && stop.stop_requested()) outcome = Outcome(failure(ErrorKind::Stopped));
            if (outcome) {
                lock.unlock();
                post(std::move(handler), std::move(*outcome), std::move(on_stop));
                return;
            }
            // Shutting the reader's context down drops the wait unrun.
            const auto key = pending.add([weak = std::weak_ptr(transfer)] {
                if (auto transfer = weak.lock()) {
                    // Destroyed after the lock is released.
                    std::optional<detail::Waiter> dropped;
                    {
                        std::lock_guard lock(transfer->mutex);
                        dropped.swap(transfer->waiter);
                    }
                }
            });
            if (!key) return;
            detail::Waiter waiter;
            waiter.for_head = for_head;
            waiter.serial = serial;
            waiter.on_stop = std::move(on_stop);
            waiter.complete = [handler = std::move(handler), post, &pending, key = *key](
                                  Outcome outcome, std::unique_ptr<detail::StopCallback> on_stop) mutable {
                post(std::move(handler), std::move(outcome), std::move(on_stop));
                pending.remove(key);
            };
            transfer->waiter = std::move(waiter);
            transfer->last_activity = Clock::now();
            const bool resume = transfer->paused;
            transfer->paused = false;
            lock.unlock();
            if (resume) transfer->engine->resume(transfer);
        }
        if (start) transfer->engine->start(transfer);
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        initiate, asio::use_awaitable, std::move(transfer), for_head, std::move(stop), start);
}

}  // namespace

Response::Response(std::shared_ptr<Transfer> transfer, Head head)
    : m_transfer(std::move(transfer)), m_head(std::move(head)) {}

Response::Response(Response&&) noexcept = default;

Response& Response::operator=(Response&& other) noexcept {
    if (this != &other) {
        if (m_transfer) m_transfer->engine->abandon(m_transfer);
        m_transfer = std::move(other.m_transfer);
        m_head = std::move(other.m_head);
        m_received = other.m_received;
    }
    return *this;
}

Response::~Response() {
    if (m_transfer) m_transfer->engine->abandon(m_transfer);
}

void Response::lift_stall_limit() {
    std::lock_guard lock(m_transfer->mutex);
    m_transfer->stall_lifted = true;
}

asio::awaitable<HttpResult<std::optional<Bytes>>> Response::next(std::stop_token stop) {
    if (stop.stop_requested()) co_return failure(ErrorKind::Stopped);
    // A chunk already waiting is taken without suspending.
    std::optional<Outcome> ready;
    bool resume = false;
    {
        std::lock_guard lock(m_transfer->mutex);
        ready = m_transfer->ready(false);
        if (ready && m_transfer->paused) {
            m_transfer->paused = false;
            resume = true;
        }
    }
    if (resume) m_transfer->engine->resume(m_transfer);
    if (!ready) ready = co_await wait_for(m_transfer, false, stop, false);
    if (*ready && **ready) m_received += (**ready)->size() - m_transfer->request.headroom;
    co_return std::move(*ready);
}

Engine::Engine() : m_impl(std::make_shared<Impl>()) {}

Engine::~Engine() {
    {
        std::lock_guard lock(m_impl->commands_mutex);
        m_impl->stopping = true;
    }
    curl_multi_wakeup(m_impl->multi);
    // No command can start the thread any more.
    if (m_impl->thread.joinable()) m_impl->thread.join();
    // Commands never run hold transfers, which hold the engine's state.
    std::vector<std::move_only_function<void()>> unrun;
    {
        std::lock_guard lock(m_impl->commands_mutex);
        unrun.swap(m_impl->commands);
    }
}

std::size_t Engine::active() const { return m_impl->active.load(); }

asio::awaitable<HttpResult<Response>> Engine::get(Request request, std::stop_token stop) {
    // This compiler destroys a braced temporary passed straight into a coroutine twice; here it is a
    // named parameter by the time the coroutine gets it.
    return send(m_impl, std::move(request), std::move(stop));
}

asio::awaitable<HttpResult<Response>> Engine::send(std::shared_ptr<Impl> impl, Request request, std::stop_token stop) {
    if (stop.stop_requested()) co_return failure(ErrorKind::Stopped);
    auto transfer = std::make_shared<Transfer>(impl, std::move(request));
    auto head = co_await wait_for(transfer, true, stop, true);
    if (!head) {
        impl->abandon(transfer);
        co_return std::unexpected(std::move(head.error()));
    }
    Head copy;
    {
        std::lock_guard lock(transfer->mutex);
        copy = transfer->head;
    }
    co_return Response(std::move(transfer), std::move(copy));
}

}  // namespace ombrix::http
