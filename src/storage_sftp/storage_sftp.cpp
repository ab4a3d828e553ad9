/*
 * Runs storage commands against SFTP servers. A registry keeps sessions by server and credentials:
 * acquire_storage_session returns an open one or looks up the host, connects and stores the new
 * session, with KnownHosts deciding on the server's key during the connect. Folder, move and
 * removal helpers build on a session, and uploads use the first two. Transfers write under a
 * temporary name and rename it at the end, so the final name gets the file only once all blocks
 * are written. Local file work of the transfers runs as blocking jobs beside the awaited SFTP
 * requests.
 */
#include "src/storage_sftp/storage_sftp.hpp"

#include "base/folders/files.hpp"
#include "base/json/json.hpp"
#include "base/folders/folders.hpp"
#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"
#include "src/lib/file_io.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace ombrix::storage_sftp {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Connection description

Result<StorageConnection> deserialize_storage_connection(const json::Value& value) {
    return json::from_value<StorageConnection>(value);
}

// Each field is mixed into the running value in a fixed order, so the same text as password or as
// private key leads to different input.
size_t ServerKeyHash::operator()(const ServerKey& key) const {
    size_t h = std::hash<std::string>{}(key.host);
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(key.port);
    mix(std::hash<std::string>{}(key.username));
    for (const auto* field : {&key.password, &key.private_key}) {
        // Mixing in the presence keeps a missing field apart from an empty one: missing adds one
        // step, empty adds two.
        mix(field->has_value());
        if (*field) mix(std::hash<std::string>{}(**field));
    }
    return h;
}

// ---------------------------------------------------------------------------------------------
// Storage paths and error texts

namespace {

// Paths and names in error texts are shown quoted, as the JSON fault texts show strings.
std::string quoted_text(std::string_view s) { return json::debug_quote(s); }

}  // namespace

// An empty root leaves the path as it is; "/" and "a" give "/a", "data" and "a" give "data/a".
std::string join_storage_path(const std::string& root, const std::string& path) {
    if (root.empty()) return path;
    if (root.back() == '/') return root + path;
    return root + "/" + path;
}

// Checks each part between slashes, so "a/b" passes while "", "/a", "a/", "a//b" and "a/../b"
// fail. Only the path is checked; the root is taken as given.
Result<std::string> validate_storage_path(const std::string& root, const std::string& path) {
    size_t start = 0;
    for (;;) {
        size_t end = path.find('/', start);
        std::string_view part = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return fail(quoted_text(path) + " isn't a valid storage path");
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return join_storage_path(root, path);
}

// Gives "/a" for "/a/b", "/" for "/a" and "" for "a". The last two results are where ensure_folder
// stops climbing.
std::string storage_parent_folder(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string storage_error_text(const SftpError& error, std::string_view verb, const std::string& path) {
    // Names listed by the server need not be UTF-8; the paths made of them are shown.
    if (error.is_status(kFxNoSuchFile)) return fmt::format("{} doesn't exist", utf8::shown(path));
    return fmt::format("Couldn't {} {}: {}", verb, utf8::shown(path), error.text());
}

// ---------------------------------------------------------------------------------------------
// Known hosts

std::string KnownHosts::default_file() {
    auto folder = folders::data_folder();
    // Without a home folder there is nowhere to keep the store; connects then fail on writing it.
    return folder ? (*folder / "storage_known_hosts.json").string() : std::string();
}

// The first key seen for a host and port is recorded and accepted; later ones must match it in
// both algorithm and text. The lock is held from the read to the write, so that two first connects
// through this object can't overwrite each other's entry.
Status KnownHosts::check(const std::string& host, uint16_t port, const std::string& algorithm, const std::string& key) {
    std::lock_guard lock(m_mutex);
    auto entries = nlohmann::json::array();
    {
        if (auto text = folders::read_file(m_file)) {
            // A store that can't be read refuses every server rather than trusting all of them anew.
            entries = nlohmann::json::parse(*text, nullptr, false);
            if (!entries.is_array()) return fail(fmt::format("the known-hosts file {} can't be read", utf8::shown(m_file)));
        }
    }
    for (const auto& e : entries) {
        // The default of -1 lies outside the range of a port, so an entry without a port matches
        // no server.
        if (e.value("host", "") == host && e.value("port", -1) == port) {
            if (e.value("algorithm", "") == algorithm && e.value("key", "") == key) return {};
            return fail(fmt::format("the server's host key ({}) differs from the key recorded for this server", algorithm));
        }
    }
    entries.push_back({{"host", host}, {"port", port}, {"algorithm", algorithm}, {"key", key}});
    std::error_code ec;
    // The error isn't looked at here: if the folder is missing, the write below fails and reports
    // it.
    fs::create_directories(fs::path(m_file).parent_path(), ec);
    // A new key is accepted only after it has been written; otherwise the next connect would have
    // nothing to compare with.
    if (auto w = folders::replace_atomically(m_file, entries.dump(2) + "\n"); !w) {
        return fail(fmt::format("can't record the server's host key in {}: {}", utf8::shown(m_file), w.error()));
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Connecting and the registry

namespace {

// Hands the first of a lookup's answer and its time limit to the waiting command.
struct FirstAnswer {
    using Outcome = std::optional<Result<HostAddresses>>;
    // Guards `done`, since the resolver may answer on any thread while the timer fires on another.
    std::mutex mutex;
    // Set until the first answer or the drop takes it; empty means that later answers are ignored.
    std::move_only_function<void(Outcome)> done;

    void answer(Outcome outcome) {
        std::unique_lock lock(mutex);
        if (!done) return;
        auto waiting = std::move(done);
        // A moved-from function is left in an unspecified state, so the explicit null is what the
        // check above relies on.
        done = nullptr;
        // The callback runs without the lock, so whatever it resumes or destroys can't block on
        // this mutex.
        lock.unlock();
        waiting(std::move(outcome));
    }

    // Lets go of the waiting command without answering it.
    void drop() {
        std::unique_lock lock(mutex);
        auto waiting = std::move(done);
        done = nullptr;
        // `waiting` is destroyed after the unlock, because that may end the command's frame and
        // run its destructors.
        lock.unlock();
    }
};

// Held by the timer's handler: when the runtime shuts down, that handler is destroyed unrun, and the
// waiting command goes with it, so that a lookup that answers later posts into no ended context.
// It keeps the timer too, which must outlive the command's frame that the drop may end.
struct DropUnanswered {
    std::shared_ptr<asio::steady_timer> timer;
    std::shared_ptr<FirstAnswer> first;
    // Also runs after the timer has fired or been cancelled normally; the callback has been taken
    // by then and the drop finds nothing.
    ~DropUnanswered() {
        if (first) first->drop();
    }
};

}  // namespace

asio::awaitable<std::optional<Result<HostAddresses>>> look_up_host(const HostResolver& resolver, const std::string& host,
                                                                   uint16_t port, std::chrono::milliseconds limit) {
    using Outcome = FirstAnswer::Outcome;
    // Races the resolver against a timer; FirstAnswer lets exactly one of them through. No value
    // means that the limit passed first, otherwise the result is the resolver's own, addresses or
    // error.
    auto executor = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(executor, limit);
    auto start = [&](std::move_only_function<void(Outcome)> done) {
        auto first = std::make_shared<FirstAnswer>();
        first->done = std::move(done);
        auto unanswered = std::make_shared<DropUnanswered>(timer, first);
        timer->async_wait([unanswered](const boost::system::error_code& error) {
            // A cancelled wait arrives with an error and must not be taken for a timeout.
            if (!error) unanswered->first->answer(std::nullopt);
        });
        // The resolver's callback holds only the FirstAnswer, not the timer or this frame, so a
        // lookup that ends late or never keeps nothing else alive.
        resolver(host, port, [first](Result<HostAddresses> found) { first->answer(std::move(found)); });
    };
    auto outcome = co_await await_callback<Outcome>(start);
    // Ends the wait early, so that its handler and what it holds needn't stay until the limit.
    timer->cancel();
    co_return outcome;
}

asio::awaitable<Result<std::unique_ptr<SftpConnection>>> connect_storage(const StorageConnection& connection,
                                                                          KnownHosts& known_hosts,
                                                                          const ConnectSettings& settings,
                                                                          HostAddresses addresses,
                                                                          std::chrono::milliseconds deadline) {
    ConnectRequest request;
    request.host = connection.host;
    request.port = connection.port;
    request.addresses = std::move(addresses);
    request.username = connection.username;
    request.password = connection.password;
    request.private_key = connection.private_key;
    // Host and port are copied into the callback, but known_hosts is held by reference and must
    // outlive the check, which runs during the connect.
    request.check_host_key = [&known_hosts, host = connection.host, port = connection.port](
                                 const std::string& algorithm, const std::string& key) {
        return known_hosts.check(host, port, algorithm, key);
    };
    request.connect_deadline = deadline;
    request.login_deadline = settings.login_deadline;
    request.keepalive_interval = settings.keepalive_interval;
    request.keepalive_limit = settings.keepalive_limit;
    using Outcome = Result<std::unique_ptr<SftpConnection>>;
    // The request is moved out of this frame, so `start` can be called only once.
    auto start = [&request](std::move_only_function<void(Outcome)> done) {
        SftpConnection::connect(std::move(request), std::move(done));
    };
    co_return co_await await_callback<Outcome>(start);
}

asio::awaitable<Result<std::shared_ptr<StorageSession>>> acquire_storage_session(SftpServers& servers,
                                                                                 const StorageConnection& connection) {
    auto key = ServerKey::of(connection);
    auto& map = servers.map();
    {
        auto guard = co_await servers.mutex().lock();
        // A closed session is passed over here and replaced further down, under the second lock.
        if (auto it = map.find(key); it != map.end() && !it->second->closed()) co_return it->second;
    }
    // The name lookup runs without the registry lock, so that a slow resolver holds up no other
    // storage command; its time counts towards the connect deadline.
    const ConnectSettings& settings = servers.settings();
    auto started = std::chrono::steady_clock::now();
    auto found = co_await look_up_host(settings.resolver, connection.host, connection.port, settings.connect_deadline);
    if (!found) co_return fail(fmt::format("Timed out connecting to {}", connection.host));
    if (!*found) co_return fail(fmt::format("Couldn't connect to {}: {}", connection.host, found->error()));
    auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);

    // Held through the connect: two commands of one key make one connection.
    auto guard = co_await servers.mutex().lock();
    // The lock was free during the lookup, so another command may have connected with the same
    // key; its session is used instead of making a second one.
    if (auto it = map.find(key); it != map.end()) {
        if (!it->second->closed()) co_return it->second;
        // Only the registry's share goes; commands that still hold the closed session keep it
        // alive until they let go.
        map.erase(it);
    }
    // The lookup and the connect share one deadline: with 10 s allowed and 3 s spent on the
    // lookup, 7 s remain.
    auto connected = co_await connect_storage(connection, servers.known_hosts(), settings, std::move(**found),
                                              settings.connect_deadline - spent);
    if (!connected) co_return std::unexpected(connected.error());
    auto session = std::make_shared<StorageSession>(SftpClient(std::move(*connected)));
    // Stored only after success, so a failed connect leaves no entry and the next command tries
    // again.
    map[key] = session;
    co_return session;
}

asio::awaitable<void> evict_storage_session(SftpServers& servers, const StorageConnection& connection,
                                            const std::shared_ptr<StorageSession>& session) {
    auto guard = co_await servers.mutex().lock();
    auto& map = servers.map();
    // Compares the session as well as the key: if another command has already put a new session in
    // its place, that one stays.
    if (auto it = map.find(ServerKey::of(connection)); it != map.end() && it->second == session) map.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Folders, moves and removal

asio::awaitable<Status> ensure_folder(StorageSession& session, const std::string& folder) {
    auto& sftp = session.sftp;
    // Climbs from the wanted folder to the first one that exists, then creates downwards. For
    // "/a/b/c" with only "/a" present, `missing` holds "/a/b/c" and "/a/b", and the reversed loop
    // makes "/a/b" first. An empty path and "/" count as present.
    std::vector<std::string> missing;
    std::string current = folder;
    while (!current.empty() && current != "/") {
        auto attrs = co_await sftp.stat(current);
        if (attrs) {
            // A reply without permissions can't show that this is a folder and is refused as well.
            if (attrs->is_folder()) break;
            co_return fail(fmt::format("{} isn't a folder", utf8::shown(current)));
        }
        // Only "no such file" lets the climb go on; after any other error it is unknown whether
        // the folder exists.
        if (!attrs.error().is_status(kFxNoSuchFile)) co_return fail(storage_error_text(attrs.error(), "open", current));
        missing.push_back(current);
        current = storage_parent_folder(current);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        auto made = co_await sftp.mkdir(*it);
        if (made) continue;
        // Another client may have made it meanwhile.
        auto again = co_await sftp.stat(*it);
        // If the second look finds no folder, the error of the mkdir is reported, not that of the
        // stat.
        if (again && again->is_folder()) continue;
        co_return fail(storage_error_text(made.error(), "create", *it));
    }
    co_return Status();
}

// Puts `from` in place of `to`. With the posix-rename extension the server replaces the target in
// one step; without it the target is removed first, because a plain rename in version 3 doesn't
// replace an existing file.
asio::awaitable<Status> move_replacing(StorageSession& session, const std::string& from, const std::string& to) {
    auto& sftp = session.sftp;
    // Moving a path onto itself changes nothing; the fallback below would remove the very file.
    if (from == to) co_return Status();
    if (sftp.has_posix_rename()) {
        auto moved = co_await sftp.posix_rename(from, to);
        if (!moved) co_return fail(storage_error_text(moved.error(), "move", from));
        co_return Status();
    }
    // The target is freed only once the source is known to exist, so that a move of a missing
    // source never loses the target.
    if (auto source = co_await sftp.lstat(from); !source) co_return fail(storage_error_text(source.error(), "move", from));
    // lstat looks at a link itself, so a link at the target is removed and not what it points to.
    // A failed lookup isn't reported: the target is mostly just absent, and the rename reports
    // what stands in its way.
    auto target = co_await sftp.lstat(to);
    // A folder at the target is never removed; the rename request then decides.
    if (target && !target->is_folder()) {
        if (auto removed = co_await sftp.remove(to); !removed) co_return fail(storage_error_text(removed.error(), "replace", to));
    }
    if (auto moved = co_await sftp.rename(from, to); !moved) co_return fail(storage_error_text(moved.error(), "move", from));
    co_return Status();
}

// Deletes a file or a whole folder; a target that is already gone counts as deleted. lstat makes a
// link to a folder count as a link, which is removed without entering it.
asio::awaitable<Status> remove_tree(StorageSession& session, const std::string& target) {
    auto& sftp = session.sftp;
    auto attrs = co_await sftp.lstat(target);
    if (!attrs) {
        if (attrs.error().is_status(kFxNoSuchFile)) co_return Status();
        co_return fail(storage_error_text(attrs.error(), "delete", target));
    }
    if (!attrs->is_folder()) {
        auto removed = co_await sftp.remove(target);
        if (!removed && !removed.error().is_status(kFxNoSuchFile)) co_return fail(storage_error_text(removed.error(), "delete", target));
        co_return Status();
    }
    // A stack in place of recursion; the flag tells whether the folder's content has been dealt
    // with. For t holding file f and folder d: t is listed and pushed back as listed, t/f is
    // removed, t/d is pushed. Then t/d is listed and removed, and t comes last.
    std::vector<std::pair<std::string, bool>> pending{{target, false}};
    while (!pending.empty()) {
        auto [folder, listed] = std::move(pending.back());
        pending.pop_back();
        if (listed) {
            if (auto r = co_await sftp.rmdir(folder); !r) co_return fail(storage_error_text(r.error(), "delete", folder));
            continue;
        }
        auto entries = co_await sftp.list(folder);
        if (!entries) co_return fail(storage_error_text(entries.error(), "list", folder));
        // A name with a separator or NUL would reach outside this folder; nothing of it is removed.
        for (const auto& entry : *entries) {
            // The length 2 is needed, because a view made from the literal alone would end before
            // the NUL.
            if (entry.name.empty() || entry.name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
                co_return fail(storage_error_text(SftpError::protocol(fmt::format("the server listed the unusable name {}", quoted_text(entry.name))),
                                                  "list", folder));
            }
        }
        // Pushed before its subfolders, so it comes off the stack after them, when it is empty and
        // rmdir can succeed.
        pending.emplace_back(folder, true);
        for (const auto& entry : *entries) {
            std::string child = folder + "/" + entry.name;
            if (entry.attrs.is_folder()) {
                pending.emplace_back(std::move(child), false);
            } else if (auto r = co_await sftp.remove(child); !r) {
                co_return fail(storage_error_text(r.error(), "delete", child));
            }
        }
    }
    co_return Status();
}

// ---------------------------------------------------------------------------------------------
// Progress and uploads' cancel flags

bool send_progress(const ProgressChannel& channel, uint64_t count) {
    // An empty channel is skipped and gives false; the count is sent as decimal text.
    return channel && channel(std::to_string(count));
}

// Lets a report through only when 100 ms have passed since the last one. With a report at 0,
// blocks at 60, 120, 180 and 230 ms report at 120 and 230. The last block gets no special
// treatment, so its count may go unreported here.
void ProgressClock::block_done(const ProgressChannel& channel, uint64_t count) {
    auto now = m_now();
    // A clock that reads no later than the last report counts as no time passed, never as a
    // negative span.
    auto elapsed = now > m_last_report ? now - m_last_report : Clock::duration::zero();
    if (elapsed < std::chrono::milliseconds(100)) return;
    m_last_report = m_now();
    send_progress(channel, count);  // a failed send is not the transfer's concern
}

// A second upload with the same id takes over the entry; the earlier one keeps its own flag, which
// cancel no longer reaches.
std::shared_ptr<std::atomic<bool>> SftpUploads::insert(const std::string& id) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_mutex);
    m_flags[id] = flag;
    return flag;
}

// Only sets the flag, which upload_file reads before each block; an unknown id is ignored.
void SftpUploads::cancel(const std::string& id) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_flags.find(id); it != m_flags.end()) it->second->store(true);
}

// The flag is compared too, so that an upload that ends can't remove the entry of a later one with
// the same id.
void SftpUploads::remove(const std::string& id, const std::shared_ptr<std::atomic<bool>>& flag) {
    std::lock_guard lock(m_mutex);
    if (auto it = m_flags.find(id); it != m_flags.end() && it->second == flag) m_flags.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Local paths

StorageHost StorageHost::defaults() {
    StorageHost host;
    host.cache_folder = []() -> Result<std::string> {
        auto folder = folders::cache_folder();
        if (!folder) return fail(folder.error());
        return folder->string();
    };
    host.documents_folder = []() -> Result<std::string> {
        auto folder = folders::documents_folder();
        if (!folder) return fail(folder.error());
        return folder->string();
    };
    // The callback keeps its own copy of the folder lookup, so it stays valid when the host object
    // is copied or moved. If the documents folder can't be found, it allows nothing.
    host.file_scope_allows = [documents = host.documents_folder](const std::string& path) {
        auto folder = documents();
        return folder && inside_folder_resolved(*folder + "/Ombrix", path);
    };
    return host;
}

namespace {

// Splits without touching the disk. "/a//./b/" gives "/", "a", "b": the leading "/" is a part of
// its own, so absolute and relative paths never match. A "." is kept only at the start of a
// relative path, and ".." is always kept for the caller to judge.
std::vector<std::string> path_components(const std::string& path) {
    std::vector<std::string> parts;
    if (!path.empty() && path[0] == '/') parts.emplace_back("/");
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (!part.empty() && !(part == "." && !parts.empty())) parts.push_back(std::move(part));
        start = end + 1;
    }
    return parts;
}

}  // namespace

// Ignores trailing and repeated slashes: "/a/b/" and "/a//b" give "/a", "/a" gives "/". Without a
// parent to name, as for "a" or "/", the result is empty.
std::string local_parent_folder(const std::string& path) {
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return "";
    auto slash = path.rfind('/', end);
    if (slash == std::string::npos) return "";
    auto last = path.find_last_not_of('/', slash);
    return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

// Compares whole parts, so "/cache2/x" isn't inside "/cache", and the cache folder itself isn't
// either. This works on the text alone and doesn't resolve links.
bool inside_cache_folder(const std::string& cache_folder, const std::string& local_path) {
    auto cache = path_components(cache_folder);
    auto local = path_components(local_path);
    if (local.size() <= cache.size()) return false;
    for (size_t i = 0; i < cache.size(); ++i) {
        if (cache[i] != local[i]) return false;
    }
    // A ".." is refused wherever it stands, even where the path would still end up inside.
    for (const auto& part : local) {
        if (part == "..") return false;
    }
    return true;
}

// Unlike inside_cache_folder, this resolves links in the part of each path that exists, then
// compares part by part. Relative paths, paths with a NUL and any failure to resolve give false.
bool inside_folder_resolved(const std::string& folder, const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos || path[0] != '/') return false;
    std::error_code ec;
    auto base = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    auto resolved = fs::weakly_canonical(fs::path(path).lexically_normal(), ec);
    if (ec) return false;
    auto b = base.begin();
    auto r = resolved.begin();
    for (; b != base.end(); ++b, ++r) {
        if (r == resolved.end() || *b != *r) return false;
    }
    // Something must follow the folder's own parts: for "/d/Ombrix", "/d/Ombrix/a" is inside and
    // "/d/Ombrix" isn't.
    return r != resolved.end();
}

// The documents folder must be known even if the host's callback would allow the path. The
// callback can only add to what is allowed: when it refuses or isn't set, the "Ombrix" folder is
// still checked.
Status check_path_access(const StorageHost& host, const std::string& path) {
    auto documents = host.documents_folder();
    if (!documents) return fail(documents.error());
    if (host.file_scope_allows && host.file_scope_allows(path)) return {};
    if (inside_folder_resolved(*documents + "/Ombrix", path)) return {};
    return fail(fmt::format("Divude doesn't have access to {}", path));
}

// ---------------------------------------------------------------------------------------------
// Transfers

namespace {

// Owns one file descriptor and closes it when destroyed; -1 means that it owns none.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        // The descriptor held before goes to the source object, whose destructor closes it.
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0) close(fd);
    }
};

// A write may take only part of the data, so this goes on with the rest until everything is
// written; a call interrupted by a signal is repeated.
Status write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        auto n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_text());
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

// Fills the buffer unless the file ends first, so a result below `size` means end of file: 10
// bytes asked at offset 95 of a 100-byte file give 5. pread leaves the descriptor's own position
// alone.
Result<size_t> read_some(int fd, char* data, size_t size, uint64_t offset) {
    size_t done = 0;
    while (done < size) {
        auto n = pread(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_text());
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Closes a remote handle on every way out; a handle still open after a failure is closed without
// waiting for the server.
struct RemoteHandle {
    SftpClient& sftp;
    std::string handle;
    // Must be set to false before the handle is closed by hand, or the destructor would close it a
    // second time.
    bool open = true;
    ~RemoteHandle() {
        if (open) sftp.close_nowait(handle);
    }
};

}  // namespace

// Opens the remote file first, so a missing one creates nothing locally. The data goes to a
// ".part" file beside the target, which stays after a failure and is emptied by the next download
// to the same path.
asio::awaitable<Status> download_to_cache(StorageSession& session, const std::string& full_path,
                                          const std::string& local_path, ProgressClock& clock,
                                          const ProgressChannel& on_progress) {
    auto& sftp = session.sftp;
    auto opened = co_await sftp.open(full_path, kFxfRead);
    if (!opened) co_return fail(storage_error_text(opened.error(), "open", full_path));
    RemoteHandle remote{sftp, *opened};

    std::string temp = local_path + ".part";
    auto local = co_await run_blocking([&]() -> Result<Fd> {
        // The folder above the last component; a trailing "/" belongs to that component, so a
        // target written as a folder gets no folder of its name and fails below, before any transfer.
        auto parent = local_parent_folder(local_path);
        if (!parent.empty()) {
            std::error_code ec;
            fs::create_directories(parent, ec);
            if (ec) return fail(os_text(ec.value()));
        }
        // The temporary name is predictable: a link planted there must not redirect the write.
        auto file = files::open_for_writing(AT_FDCWD, temp, O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
        if (!file) return fail(fmt::format("Couldn't create {}: {}", temp, file.error()));
        return Fd(file->release());
    });
    if (!local) co_return fail(local.error());

    // Two zero-filled block buffers: the next block is read from the server while the last one is
    // written to disk.
    std::string block(kBlockSize, '\0');
    std::string next(kBlockSize, '\0');
    uint64_t count = 0;
    auto read = co_await sftp.read_block(remote.handle, 0, kBlockSize, block);
    for (;;) {
        // Also reports a failed read from the previous round, after the block before it has been
        // written.
        if (!read) co_return fail(fmt::format("Couldn't download {}: {}", full_path, read.error().text()));
        if (block.empty()) break;
        // `count` doesn't yet include the block being written, so its size is added to get the
        // position of the next read.
        uint64_t offset = count + block.size();
        int fd = local->fd;
        // The job reads from `block` while the server fills `next`; neither may be touched until
        // both have ended.
        auto written = BlockingJob<Status>::start([fd, &block]() { return write_all(fd, block.data(), block.size()); });
        auto following = co_await sftp.read_block(remote.handle, offset, kBlockSize, next);
        // Awaited before the outcome of the read is looked at, since leaving earlier would destroy
        // the buffer and close the file under a running write.
        auto w = co_await written->result();
        if (!w) co_return fail(w.error());
        // Counted only after the write, so progress reports bytes that have reached the local
        // file.
        count += block.size();
        clock.block_done(on_progress, count);
        std::swap(block, next);
        read = std::move(following);
    }
    remote.open = false;
    sftp.close_nowait(remote.handle);
    auto finished = co_await run_blocking([&]() -> Status {
        // Taken out of the owner first, so that its destructor doesn't close the same number
        // again, even when close fails.
        int fd = std::exchange(local->fd, -1);
        // Some file systems report a failed write only on close; such a copy must not take the
        // target's place.
        if (close(fd) != 0) return fail(last_os_text());
        // The rename would put the copy in place of a FIFO or a device that stands at the target.
        TRY_STATUS(files::check_replaceable(local_path));
        if (rename(temp.c_str(), local_path.c_str()) != 0) return fail(last_os_text());
        return {};
    });
    co_return finished;
}

// Sends the local file to a temporary name on the server, continuing an earlier partial upload
// where possible, and then moves it into place. The result counts the bytes sent by this call,
// without the resumed part. A cancelled upload also returns its count as a success.
asio::awaitable<Result<uint64_t>> upload_file(StorageSession& session, const std::string& local_path,
                                              const std::string& full_path, const std::atomic<bool>& cancel,
                                              ProgressClock& clock, const ProgressChannel& on_progress) {
    auto& sftp = session.sftp;
    auto local = co_await run_blocking([&]() -> Result<std::pair<Fd, uint64_t>> {
        // Only a regular file, opened without waiting: a FIFO would hold the open, a device never end.
        auto file = files::open_for_reading(local_path);
        if (!file) return fail(fmt::format("Couldn't open {}: {}", local_path, file.error()));
        return std::make_pair(Fd(file->fd.release()), file->size);
    });
    if (!local) co_return std::unexpected(local.error());
    int fd = local->first.fd;
    uint64_t size = local->second;

    auto parent = storage_parent_folder(full_path);
    if (auto folder = co_await ensure_folder(session, parent); !folder) {
        co_return std::unexpected(folder.error());
    }

    std::string temp = full_path + std::string(kUploadSuffix);
    uint64_t resume = 0;
    auto existing = co_await sftp.stat(temp);
    if (!existing && !existing.error().is_status(kFxNoSuchFile)) co_return std::unexpected(storage_error_text(existing.error(), "open", temp));
    // A partial file longer than the local one can't be its beginning. One of equal length is
    // complete: if the check below passes, nothing is sent and only the move remains.
    if (existing && existing->size && *existing->size <= size) resume = *existing->size;

    std::string block(kBlockSize, '\0');
    if (resume > 0) {
        // Keep the partial file only when its last block equals the same bytes of the local file;
        // a partial file of other content is sent again from the start.
        uint64_t from = resume > kBlockSize ? resume - kBlockSize : 0;
        auto length = static_cast<uint32_t>(resume - from);
        bool same = false;
        // A failure to open or read the partial file isn't an error of the upload; it only leaves
        // `same` false.
        if (auto handle = co_await sftp.open(temp, kFxfRead)) {
            RemoteHandle check{sftp, *handle};
            auto got = co_await sftp.read_block(*handle, from, length, block);
            if (got && block.size() == length) {
                std::string mine(length, '\0');
                auto n = co_await run_blocking([&] { return read_some(fd, mine.data(), length, from); });
                same = n && *n == length && mine == block;
            }
        }
        if (!same) resume = 0;
        // The check may have left the block shorter, and read_some writes up to kBlockSize bytes
        // straight into it.
        block.assign(kBlockSize, '\0');
    }

    // Truncates only when starting over. A resumed upload doesn't ask for creation, so if the
    // partial file has vanished the open fails instead of starting a new file in the middle.
    auto opened = co_await sftp.open(temp, resume == 0 ? (kFxfWrite | kFxfCreat | kFxfTrunc) : kFxfWrite);
    if (!opened) co_return std::unexpected(storage_error_text(opened.error(), "create", temp));
    RemoteHandle remote{sftp, *opened};

    uint64_t sent = 0;
    bool cancelled = false;
    for (;;) {
        // Looked at once per block, so a write already under way is finished before the upload
        // stops.
        if (cancel.load()) {
            cancelled = true;
            break;
        }
        uint64_t offset = resume + sent;
        // The file as far as it reached when opened.
        auto want = static_cast<size_t>(std::min<uint64_t>(kBlockSize, size > offset ? size - offset : 0));
        if (want == 0) break;
        auto n = co_await run_blocking([&] { return read_some(fd, block.data(), want, offset); });
        if (!n) co_return std::unexpected(n.error());
        if (*n == 0) break;
        auto w = co_await sftp.write_block(remote.handle, offset, std::string_view(block).substr(0, *n));
        if (!w) co_return std::unexpected(fmt::format("Couldn't upload {}: {}", full_path, w.error().text()));
        sent += *n;
        // Progress includes the resumed part, unlike the returned count.
        clock.block_done(on_progress, resume + sent);
    }
    remote.open = false;
    // Here the close is awaited, unlike in the download, because the server may report a failed
    // write only now, and the move must not follow one.
    if (auto closed = co_await sftp.close(remote.handle); !closed) {
        co_return std::unexpected(fmt::format("Couldn't upload {}: {}", full_path, closed.error().text()));
    }
    // After a cancel the temporary file stays on the server, where the next upload to this path
    // can resume from it.
    if (!cancelled) {
        if (auto moved = co_await move_replacing(session, temp, full_path); !moved) co_return std::unexpected(moved.error());
    }
    co_return sent;
}

}  // namespace ombrix::storage_sftp
