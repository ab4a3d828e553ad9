/*
 * Sends error events and the crashes recorded by earlier runs to a configured HTTP address from
 * one background thread. start publishes a process-wide Client, queues the spooled crashes on it
 * and then installs the crash handlers; dropping the returned Guard undoes this and drains the
 * queue for a bounded time. capture_error completes an event, passes it through the identity hook
 * and queues it, so the caller never waits for the network. The signed-in identity lives in its
 * own mutex-guarded variable, which works without a client, and each change is also handed to the
 * crash spool. When another part's reporter runs for the process, identity changes are passed to
 * it as well.
 */
#include "src/app/crash_report/crash_report.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/folders/files.hpp"
#include "base/folders/folders.hpp"
#include "base/http/curl_descriptors.hpp"
#include "base/json/json.hpp"
#include "base/url/url.hpp"
#include "context/context.hpp"
#include "src/app/crash_report/curl_library.hpp"
#include "src/app/crash_report/spool.hpp"

namespace ombrix::app::crash_report {

// ---- report address and options --------------------------------------------------------------

Result<Dsn> Dsn::parse(std::string_view text) {
    auto url = Url::parse(text);
    // The user name part of the address is the public key, so an address without one is refused,
    // as is one with a query or fragment.
    if (!url || (url->scheme() != "https" && url->scheme() != "http") || url->username().empty() || !url->host() ||
        url->host()->empty() || url->query() || url->fragment())
        return fail(kInvalidDsn);
    std::string path = url->path();
    // The last path segment is the project and the rest is the prefix: "/prefix/42" gives
    // "/prefix" and "42", while "/42" gives an empty prefix. A trailing slash leaves the project
    // empty, which fails below.
    auto slash = path.rfind('/');
    std::string project = path.substr(slash + 1);
    if (project.empty() || !std::ranges::all_of(project, [](char c) { return c >= '0' && c <= '9'; }))
        return fail(kInvalidDsn);
    return Dsn{url->scheme(), url->username(), *url->host(), url->port(), path.substr(0, slash), project};
}

// The key is left out of the URL because send puts it in a header. Prefix "/prefix" and project
// "42" give the path "/prefix/api/42/store/"; the port appears only if the address named one.
std::string Dsn::store_url() const {
    return fmt::format("{}://{}{}{}/api/{}/store/", scheme, host, port ? fmt::format(":{}", *port) : "", path_prefix,
                       project);
}

std::optional<std::string> process_env(const char* name) {
    // A variable that is set but empty comes back as an empty string, not as absent, and the
    // callers rely on that difference.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

Result<Options> make_options(std::string_view dsn, std::string_view version, std::filesystem::path spool_folder,
                             const EnvLookup& env) {
    Options options;
    if (!dsn.empty()) options.dsn = TRY(Dsn::parse(dsn));
    options.release = fmt::format("ombrix-studio@{}", version);
    options.environment = env("SENTRY_ENVIRONMENT").value_or("production");
    // Only an unset variable falls through to the next name. An empty HTTPS_PROXY therefore counts
    // as a choice: it stops the fallback to the HTTP proxy, and send then connects directly.
    options.http_proxy = env("HTTP_PROXY");
    if (!options.http_proxy) options.http_proxy = env("http_proxy");
    options.https_proxy = env("HTTPS_PROXY");
    if (!options.https_proxy) options.https_proxy = env("https_proxy");
    if (!options.https_proxy) options.https_proxy = options.http_proxy;
    // An unset variable compares unequal to "false", so checks stay on by default; "False" or "0"
    // leave them on too.
    options.verify_certificates = env("SSL_VERIFY") != std::optional<std::string>("false");
    options.spool_folder = std::move(spool_folder);
    return options;
}

// ---- identity ---------------------------------------------------------------------------------

namespace {
std::mutex g_identity_mutex;
std::optional<Identity> g_identity;
// The running reporter of another part, which every identity is passed on to as well.
std::atomic<void (*)(const char*, const char*)> g_identity_forward{nullptr};

void store_identity(std::optional<Identity> identity) {
    // A crash record carries the identity too; it is prepared now, since a crash cannot take locks.
    std::optional<Identity> for_spool = identity;
    {
        std::lock_guard lock(g_identity_mutex);
        g_identity.swap(identity);
    }
    spool_identity(for_spool);
}

// Entry point for another part's copy, with null standing for an absent value. It calls
// store_identity rather than set_identity, so a forwarded identity is stored here and not
// forwarded again.
void store_forwarded_identity(const char* user_id, const char* team_id) {
    if (!user_id) return store_identity(std::nullopt);
    store_identity(Identity{.user_id = user_id, .team_id = team_id ? std::optional<std::string>(team_id) : std::nullopt});
}

[[noreturn]] void record_forwarded_uncaught(const char* type, const char* message) { record_uncaught(type, message); }

}  // namespace

void set_identity(std::optional<Identity> identity) {
    auto forward = g_identity_forward.load();
    if (forward) {
        // The pointers refer into the local identity, so the forward call has to come before the
        // move below and the receiver may use them only during the call.
        forward(identity ? identity->user_id.c_str() : nullptr,
                identity && identity->team_id ? identity->team_id->c_str() : nullptr);
    }
    store_identity(std::move(identity));
}

// Whether uncaught exceptions are accepted is decided at this moment, so call it after start has
// installed the crash handlers; before that, the other part gets a null pointer.
Forward forward_to_this_reporter() {
    return {
        .set_identity = &store_forwarded_identity,
        .uncaught = crash_handlers_installed() ? &record_forwarded_uncaught : nullptr,
    };
}

ForwardGuard::ForwardGuard(const Forward& forward) : m_terminate(forward.uncaught != nullptr) {
    g_identity_forward = forward.set_identity;
    if (m_terminate) m_previous = forward_uncaught(forward.uncaught);
}

// Stops the forwarding and puts back the terminate handler that the constructor replaced. The
// handler is touched only if the constructor changed it.
ForwardGuard::~ForwardGuard() {
    g_identity_forward = nullptr;
    if (m_terminate) std::set_terminate(m_previous);
}

std::optional<Identity> identity() {
    std::lock_guard lock(g_identity_mutex);
    return g_identity;
}

CrashReportIdentity& CrashReportIdentity::instance() {
    // The object has no state of its own: replace and current work on the same stored identity as
    // set_identity and identity.
    static CrashReportIdentity identity;
    return identity;
}

void CrashReportIdentity::replace(std::optional<CrashIdentity> identity) { set_identity(std::move(identity)); }

std::optional<CrashIdentity> CrashReportIdentity::current() const { return identity(); }

void set_crash_report_identity(const SetCrashReportIdentityArgs& args) {
    std::optional<CrashIdentity> identity;
    if (args.user_id) identity = CrashIdentity{*args.user_id, args.team_id};
    CrashReportIdentity::instance().replace(std::move(identity));
}

void crash_event_identity_hook(nlohmann::json& event) {
    // The machine's name never leaves it, whoever is signed in.
    event.erase("server_name");
    std::optional<Identity> current;
    {
        // The lock covers only the copy, so the JSON work below does not hold up a thread that is
        // changing the identity.
        std::lock_guard lock(g_identity_mutex);
        current = g_identity;
    }
    if (!current) return;
    // Assigning the whole object drops other user fields the event may carry, whereas the tag is
    // added beside existing tags. Without a stored identity, both are left as they were.
    event["user"] = {{"id", current->user_id}};
    if (current->team_id) event["tags"]["cloud.team_id"] = *current->team_id;
}

// ---- client -----------------------------------------------------------------------------------

namespace {

struct Outgoing {
    nlohmann::json event;
    std::optional<std::filesystem::path> spool_file;  // deleted once the event was accepted
};

// A queue with one sender thread. m_mutex guards the queue, the breadcrumbs and the flags that run
// waits on; m_wake tells the sender of work or of the stop, and m_idle tells close that nothing is
// left to send.
class Client {
public:
    explicit Client(Options options) : m_options(std::move(options)) {
        m_sender = std::thread([this] { run(); });
    }

    ~Client() { close(); }

    const Options& options() const { return m_options; }

    void enqueue(Outgoing item) {
        std::lock_guard lock(m_mutex);
        // An event that arrives once closing has begun is dropped, so late callers cannot prolong
        // the shutdown. A spooled crash keeps its file and is tried again at the next start.
        if (m_closing) return;
        m_queue.push_back(std::move(item));
        m_wake.notify_all();
    }

    void add_breadcrumb(std::string_view message) {
        std::lock_guard lock(m_mutex);
        m_breadcrumbs.push_back({{"timestamp", now_seconds()}, {"message", message}});
        while (m_breadcrumbs.size() > m_options.max_breadcrumbs) m_breadcrumbs.pop_front();
    }

    nlohmann::json breadcrumbs() {
        std::lock_guard lock(m_mutex);
        return nlohmann::json(m_breadcrumbs);
    }

    // Sends what is queued, waiting at most the shutdown time, then stops the sender; a send still
    // running then is cut off.
    void close() {
        std::unique_lock lock(m_mutex);
        if (m_closed) return;
        m_closing = true;
        m_wake.notify_all();
        // The sender takes an item off the queue before sending it, so an empty queue alone does
        // not mean the work is done; m_sending covers the item in flight.
        m_idle.wait_for(lock, m_options.shutdown_timeout, [&] { return m_queue.empty() && !m_sending; });
        // Set before the join: the progress callback sees it and makes libcurl give up the running
        // transfer, so the join need not last until the transfer's own timeout.
        m_abort = true;
        m_stop = true;
        m_wake.notify_all();
        // The sender needs the mutex to finish its loop, so joining with the lock held would
        // deadlock.
        lock.unlock();
        m_sender.join();
        m_closed = true;
    }

    static double now_seconds() {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }

private:
    void run() {
        std::unique_lock lock(m_mutex);
        while (true) {
            m_wake.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            // The stop wins over a queue that still has items: whatever did not go out within the
            // shutdown time is abandoned.
            if (m_stop) break;
            Outgoing item = std::move(m_queue.front());
            m_queue.pop_front();
            m_sending = true;
            // The network runs without the lock, so enqueue and add_breadcrumb do not block for
            // the length of a request.
            lock.unlock();
            bool sent = send(item.event);
            // The spool file goes only after a successful send, so a failed crash report is there
            // for the next start. An error event has no file and is not retried.
            if (sent && item.spool_file) {
                std::error_code ignored;
                std::filesystem::remove(*item.spool_file, ignored);
            }
            lock.lock();
            m_sending = false;
            if (m_queue.empty()) m_idle.notify_all();
        }
        m_idle.notify_all();
    }

    // Swallows the response body, which libcurl would otherwise write to standard output.
    // Returning less than the full byte count would make libcurl fail the transfer.
    static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        // A nonzero result aborts the transfer. m_abort is atomic because it is read here without
        // the mutex.
        return static_cast<Client*>(self)->m_abort ? 1 : 0;
    }

    // Failures to send stay here: they never reach the program.
    bool send(const nlohmann::json& event) {
        const CurlLibrary* api = curl_library();
        if (!api) return false;
        std::unique_ptr<CURL, void (*)(CURL*)> curl(api->easy_init(), api->easy_cleanup);
        if (!curl) return false;
        const Dsn& dsn = *m_options.dsn;
        std::string url = dsn.store_url();
        std::string body = json::write(event);
        std::string auth = fmt::format("X-Report-Auth: key={}, client=ombrix-native", dsn.public_key);
        curl_slist* headers = api->slist_append(nullptr, "Content-Type: application/json");
        headers = api->slist_append(headers, auth.c_str());
        std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(headers, api->slist_free_all);

        CURL* c = curl.get();
        api->easy_setopt(c, CURLOPT_URL, url.c_str());
        api->easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        // libcurl keeps this pointer without copying the data, so body must outlive easy_perform.
        api->easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        api->easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
        // Keeps libcurl from using signals for its timeouts, which matters because this runs on a
        // thread of a larger program.
        api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
        api->easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
        // Progress reporting is off by default, and without this line the callback that lets close
        // cut off a transfer would not be called.
        api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
        api->easy_setopt(c, CURLOPT_XFERINFODATA, this);
        api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        // The report's connection must not live on in a process started while it is sent.
        api->easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &http::open_close_on_exec_socket);
        // The proxies are exactly the ones the options name: an empty text turns off libcurl's own
        // reading of the environment.
        const auto& proxy = dsn.scheme == "https" ? m_options.https_proxy : m_options.http_proxy;
        api->easy_setopt(c, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
        if (!m_options.verify_certificates) {
            api->easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
            api->easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
        }
        if (api->easy_perform(c) != CURLE_OK) return false;
        long status = 0;
        api->easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        // easy_perform also succeeds for HTTP error answers, so the status decides: a 404 or 503
        // counts as not sent and keeps the spool file.
        return status >= 200 && status < 300;
    }

    // Not changed after construction, so the sender and other threads read it without the mutex.
    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Outgoing> m_queue;
    std::deque<nlohmann::json> m_breadcrumbs;
    bool m_sending = false;
    bool m_closing = false;
    bool m_stop = false;
    bool m_closed = false;
    std::atomic<bool> m_abort = false;
    std::thread m_sender;
};

std::mutex g_client_mutex;
std::shared_ptr<Client> g_client;

// The returned pointer keeps the client alive even if the guard is dropped meanwhile; an event
// queued after that is simply ignored by enqueue.
std::shared_ptr<Client> current_client() {
    std::lock_guard lock(g_client_mutex);
    return g_client;
}

std::string event_id() {
    unsigned char bytes[16] = {};
    // If the system gives no random bytes, the clock in microseconds fills the first eight bytes.
    // Either way the result is 32 lower-case hex digits without dashes.
    if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
        auto now = static_cast<std::uint64_t>(Client::now_seconds() * 1e6);
        std::memcpy(bytes, &now, sizeof now);
    }
    return fmt::format("{:02x}", fmt::join(bytes, bytes + sizeof bytes, ""));
}

std::string host_name() {
    char name[256] = {};
    // One byte less than the buffer keeps the final zero in place, since a truncated name may come
    // without a terminator.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

// The fields every event gets from the client, under what the event already has.
void complete_event(nlohmann::json& event, Client& client) {
    const Options& o = client.options();
    // emplace does nothing when the key exists, so a value the event brings, such as the release
    // in a crash record, is kept over the one of the current run.
    event.emplace("event_id", event_id());
    event.emplace("timestamp", Client::now_seconds());
    event.emplace("platform", "native");
    event.emplace("release", o.release);
    event.emplace("environment", o.environment);
    // Set by assignment, so it replaces any earlier value. Both callers take it out again before
    // queuing, and a new caller has to do the same to keep the machine's name private.
    event["server_name"] = host_name();
    event["contexts"]["os"] = {{"name", "Linux"}};
    auto breadcrumbs = client.breadcrumbs();
    if (!breadcrumbs.empty()) event["breadcrumbs"] = {{"values", std::move(breadcrumbs)}};
}

void send_spooled_crashes(Client& client) {
    const auto& folder = client.options().spool_folder;
    std::error_code error;
    std::vector<std::filesystem::path> files;
    // A missing folder or an empty path sets error and ends the loop at once, so a client without
    // a spool folder queues nothing here.
    for (auto it = std::filesystem::directory_iterator(folder, error); !error && it != std::filesystem::directory_iterator();
         it.increment(error))
        if (it->is_regular_file() && is_spool_file(it->path())) files.push_back(it->path());
    // Newest first. Crashes that could not be sent stay for the next start, but no more than a few:
    // a program that crashes at every start while the service is unreachable must not fill the disk.
    constexpr std::size_t kKeep = 10;
    auto written = [](const std::filesystem::path& p) {
        std::error_code ignored;
        return std::filesystem::last_write_time(p, ignored);
    };
    std::sort(files.begin(), files.end(), [&](const auto& a, const auto& b) { return written(a) > written(b); });
    // With 13 files, the three oldest are deleted unsent and the ten newest are queued.
    for (std::size_t i = kKeep; i < files.size(); ++i) std::filesystem::remove(files[i], error);
    if (files.size() > kKeep) files.resize(kKeep);
    for (const auto& file : files) {
        // A record is a few lines; anything much larger is not one of ours.
        auto content = folders::read_file(file, 64 * 1024);
        std::string record = content ? std::move(*content) : std::string();
        auto event = event_from_spool(record);
        if (!event) {
            std::filesystem::remove(file, error);
            continue;
        }
        complete_event(*event, client);
        // The crash carries the identity of whoever was signed in when it happened, written into its
        // record then; whoever is signed in now has nothing to do with it.
        event->erase("server_name");
        client.enqueue({std::move(*event), file});
    }
}

}  // namespace

Guard::Guard(Guard&& other) noexcept : m_active(std::exchange(other.m_active, false)) {}

// Closes the client this guard holds before taking over the other's role, and leaves the other
// inactive so that only one of them shuts the client down.
Guard& Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        reset();
        m_active = std::exchange(other.m_active, false);
    }
    return *this;
}

Guard::~Guard() { reset(); }

void Guard::reset() {
    if (!m_active) return;
    m_active = false;
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(g_client_mutex);
        // Unpublishes the client first, so new errors find none. Closing happens after the lock is
        // released, because it can wait for the whole shutdown time and would block each
        // capture_error call meanwhile.
        client = std::move(g_client);
    }
    remove_crash_handlers();
    if (client) client->close();
}

Guard start(Options options) {
    Guard guard;
    if (!options.dsn) return guard;
    // libcurl is loaded and initialised here, once, before any thread of the client runs.
    (void)curl_library();
    auto client = std::make_shared<Client>(std::move(options));
    {
        std::lock_guard lock(g_client_mutex);
        g_client = client;
    }
    // Earlier crashes are collected before this run's handlers are installed. Only queuing happens
    // here; the sender thread does the network work.
    send_spooled_crashes(*client);
    const Options& o = client->options();
    // Without a spool folder there is nowhere to record a crash, so the handlers stay out while
    // error events are still sent.
    if (!o.spool_folder.empty()) install_crash_handlers(o.spool_folder, o.release, o.environment);
    guard.m_active = true;
    return guard;
}

Guard start_or_exit(std::string_view version, std::string_view dsn) {
    // The spool folder starts empty and is filled in below only if the private folder could be
    // ensured; failing that, start-up continues without crash records.
    auto options = make_options(dsn, version, {});
    if (!options) context::exit_start_up(options.error());
    // Crashes are spooled only where they will be sent from: with an address, in a private folder.
    if (auto cache = folders::cache_folder(); cache && options->dsn) {
        std::error_code ignored;
        std::filesystem::create_directories(*cache, ignored);
        if (folders::ensure_private_folder(*cache / "crash-reports")) options->spool_folder = *cache / "crash-reports";
    }
    return start(std::move(*options));
}

void capture_error(std::string_view type, std::string_view message) {
    auto client = current_client();
    if (!client) return;
    nlohmann::json event = {{"level", "error"},
                            {"exception", {{"values", {{{"type", type}, {"value", message}}}}}}};
    complete_event(event, *client);
    // The identity is the one of the moment the error happened, not of the moment it is sent.
    crash_event_identity_hook(event);
    client->enqueue({std::move(event), std::nullopt});
}

void add_breadcrumb(std::string_view message) {
    if (auto client = current_client()) client->add_breadcrumb(message);
}

}  // namespace ombrix::app::crash_report
