#pragma once
// Team storage on an SSH server: connection descriptions, storage paths and error texts, the
// registry of open sessions with the frame every storage command runs in, and the operations the
// commands share (making folders, moving, removing, transfers with progress).

#include "base/json/record.hpp"
#include "base/result.hpp"
#include "base/runtime/async_mutex.hpp"
#include "src/storage_sftp/async.hpp"
#include "src/storage_sftp/sftp_client.hpp"


#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ombrix::storage_sftp {

struct StorageConnection {
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::string root;

    static constexpr std::string_view json_name = "StorageConnection";
    static constexpr auto json_fields() {
        return std::tuple{json::field("host", &StorageConnection::host), json::field("port", &StorageConnection::port),
                          json::field("username", &StorageConnection::username),
                          json::field("password", &StorageConnection::password),
                          json::field("privateKey", &StorageConnection::private_key),
                          json::field("root", &StorageConnection::root)};
    }
};

// Reads the `connection` argument (object or six-element array); the error is the reader's cause.
Result<StorageConnection> deserialize_storage_connection(const json::Value& value);

// One login on one server; the root plays no part.
struct ServerKey {
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;

    static ServerKey of(const StorageConnection& c) { return {c.host, c.port, c.username, c.password, c.private_key}; }
    bool operator==(const ServerKey&) const = default;
};

struct ServerKeyHash {
    size_t operator()(const ServerKey& key) const;
};

std::string join_storage_path(const std::string& root, const std::string& path);
// The full path for a storage path whose every component is valid, else the text naming the path.
Result<std::string> validate_storage_path(const std::string& root, const std::string& path);
// The folder part of a full path: before its last "/", "/" when that is the first character, else "".
std::string storage_parent_folder(const std::string& path);
std::string storage_error_text(const SftpError& error, std::string_view verb, const std::string& path);

// The recorded host keys of storage servers, one per host text and port, kept in an owner-only
// file that is replaced atomically.
class KnownHosts {
public:
    explicit KnownHosts(std::string file) : m_file(std::move(file)) {}
    // The store in the application's data folder.
    static std::string default_file();
    // Accepts a key equal to the recorded one, records the key of a first contact, refuses others.
    Status check(const std::string& host, uint16_t port, const std::string& algorithm, const std::string& key);
    const std::string& file() const { return m_file; }

private:
    std::mutex m_mutex;
    std::string m_file;
};

// How storage connections are made. The defaults are the program's; tests shorten the times and
// put a resolver of their own in place.
struct ConnectSettings {
    // From the start of the name lookup to the end of the first key exchange, not counting the wait
    // for the registry.
    std::chrono::milliseconds connect_deadline{10'000};
    // Bounds the login and the start of SFTP.
    std::chrono::milliseconds login_deadline{20'000};
    std::chrono::milliseconds keepalive_interval{15'000};
    int keepalive_limit = 3;
    HostResolver resolver = system_resolver();
};

struct StorageSession {
    SftpClient sftp;
    bool closed() const { return sftp.closed(); }
};

// Looks the host up within `limit`; none when the limit passed first.
asio::awaitable<std::optional<Result<HostAddresses>>> look_up_host(const HostResolver& resolver, const std::string& host,
                                                                   uint16_t port, std::chrono::milliseconds limit);

// Connects to the looked-up addresses within `deadline`, checks the host key, logs in and starts
// SFTP, each attempt once.
asio::awaitable<Result<std::unique_ptr<SftpConnection>>> connect_storage(const StorageConnection& connection,
                                                                          KnownHosts& known_hosts,
                                                                          const ConnectSettings& settings,
                                                                          HostAddresses addresses,
                                                                          std::chrono::milliseconds deadline);

// The sessions that are open, one per set of credentials.
class SftpServers {
public:
    explicit SftpServers(std::string known_hosts_file = KnownHosts::default_file(), ConnectSettings settings = {})
        : m_known_hosts(std::move(known_hosts_file)), m_settings(std::move(settings)) {}

    runtime::AsyncMutex& mutex() { return m_lock; }
    // Only under mutex().
    std::unordered_map<ServerKey, std::shared_ptr<StorageSession>, ServerKeyHash>& map() { return m_map; }
    KnownHosts& known_hosts() { return m_known_hosts; }
    const ConnectSettings& settings() const { return m_settings; }

private:
    runtime::AsyncMutex m_lock;
    std::unordered_map<ServerKey, std::shared_ptr<StorageSession>, ServerKeyHash> m_map;
    KnownHosts m_known_hosts;
    ConnectSettings m_settings;
};

asio::awaitable<Result<std::shared_ptr<StorageSession>>> acquire_storage_session(SftpServers& servers,
                                                                                 const StorageConnection& connection);
asio::awaitable<void> evict_storage_session(SftpServers& servers, const StorageConnection& connection,
                                            const std::shared_ptr<StorageSession>& session);

// Finds or opens the session of the connection, runs `operation` on it without the registry lock,
// and takes that very session out of the registry when the operation fails.
template <class T, class Operation>
asio::awaitable<Result<T>> with_storage_session(SftpServers& servers, const StorageConnection& connection,
                                                Operation&& operation) {
    auto session = co_await acquire_storage_session(servers, connection);
    if (!session) co_return std::unexpected(session.error());
    Result<T> result = co_await operation(**session);
    if (!result) co_await evict_storage_session(servers, connection, *session);
    co_return result;
}

// Makes a folder and every missing folder above it.
asio::awaitable<Status> ensure_folder(StorageSession& session, const std::string& folder);
// Moves a file or folder onto a target, replacing a file that is there.
asio::awaitable<Status> move_replacing(StorageSession& session, const std::string& from, const std::string& to);
// Removes a file or link, or a folder with everything under it; a missing target counts as removed.
asio::awaitable<Status> remove_tree(StorageSession& session, const std::string& target);

// The progress channel: posts one JSON message, answering whether the send worked.
using ProgressChannel = std::function<bool(const std::string& json)>;

bool send_progress(const ProgressChannel& channel, uint64_t count);

// Reports transfer progress at most once per 100 ms, after a block has been written.
class ProgressClock {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    explicit ProgressClock(Now now = &Clock::now) : m_now(std::move(now)), m_last_report(m_now()) {}
    void start() { m_last_report = m_now(); }
    void block_done(const ProgressChannel& channel, uint64_t count);

private:
    Now m_now;
    Clock::time_point m_last_report;
};

// The cancel flags of running uploads by upload id.
class SftpUploads {
public:
    std::shared_ptr<std::atomic<bool>> insert(const std::string& id);
    // Sets the flag registered under the id; an unknown id is ignored.
    void cancel(const std::string& id);
    // Unregisters the flag that insert() gave this upload. A later upload under the same id has put
    // its own flag there, which stays: an earlier upload that ends must not make the later one
    // uncancellable.
    void remove(const std::string& id, const std::shared_ptr<std::atomic<bool>>& flag);

private:
    std::mutex m_mutex;
    std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> m_flags;
};

// What the storage commands need of the application: its cache folder, the documents folder, and
// the file-system scope of the framework's file plugin (paths it lets the page use).
struct StorageHost {
    std::function<Result<std::string>()> cache_folder;
    std::function<Result<std::string>()> documents_folder;
    std::function<bool(const std::string& path)> file_scope_allows;

    // The application's folders; the file scope allows what lies under the documents folder's
    // Ombrix folder until the framework's file plugin supplies its own.
    static StorageHost defaults();
};

// The local path without its last component (repeated and trailing "/" add nothing): "/a/b/" gives
// "/a", "/a" gives "/", "a" gives "".
std::string local_parent_folder(const std::string& path);
// Whether `local_path` lies in the cache folder (compared by components split on "/").
bool inside_cache_folder(const std::string& cache_folder, const std::string& local_path);
// Whether the path, normalised and with links resolved, lies under `folder`.
bool inside_folder_resolved(const std::string& folder, const std::string& path);
// Whether the page may read `path`: the framework's scope, or anything under Documents/Ombrix.
Status check_path_access(const StorageHost& host, const std::string& path);

// Copies a storage file to `local_path` through "<local_path>.part".
asio::awaitable<Status> download_to_cache(StorageSession& session, const std::string& full_path,
                                          const std::string& local_path, ProgressClock& clock,
                                          const ProgressChannel& on_progress);

// Sends a local file to `full_path` through "<full_path>.ombrix-upload", resuming a partial one.
asio::awaitable<Result<uint64_t>> upload_file(StorageSession& session, const std::string& local_path,
                                              const std::string& full_path, const std::atomic<bool>& cancel,
                                              ProgressClock& clock, const ProgressChannel& on_progress);

inline constexpr size_t kBlockSize = 256 * 1024;
inline constexpr std::string_view kUploadSuffix = ".ombrix-upload";

}  // namespace ombrix::storage_sftp
