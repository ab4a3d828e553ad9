/*
 * Runs one SFTP session over libssh on a thread of its own. connect() starts that thread, which
 * opens the socket, does the SSH handshake, checks the host key, logs in and starts the SFTP
 * channel before it hands out the connection. Then it loops in serve(): send() queues requests
 * from other threads and wakes the loop, which frames and writes them, reads replies and matches
 * them to callbacks by id. Both sides share a Core, in which a mutex guards the queue and the end
 * flags. When the loop ends, teardown() fails every request that is still waiting.
 */
#include "src/storage_sftp/sftp_connection.hpp"

#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"
#include "src/storage_sftp/bytes_received.hpp"
#include "src/storage_sftp/putty_key.hpp"

#include <fmt/format.h>
#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

// Declared in libssh's server header; a client may use it as well.
extern "C" int ssh_send_keepalive(ssh_session session);

namespace ombrix::storage_sftp {

namespace {

using Clock = std::chrono::steady_clock;

// Disconnects first, so that the server is told before the session's memory goes.
struct SessionFree {
    void operator()(ssh_session s) const {
        ssh_disconnect(s);
        ssh_free(s);
    }
};
struct ChannelFree {
    void operator()(ssh_channel c) const { ssh_channel_free(c); }
};
struct KeyFree {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct StringFree {
    void operator()(char* p) const { ssh_string_free_char(p); }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// The whole milliseconds left, held between 0 and 20: 5 s left gives 20, 7.6 ms gives 7, and a
// passed deadline gives 0. The cap makes the callers retry the library at least that often, even
// when the socket shows nothing to read.
int poll_wait(Clock::time_point deadline, Clock::time_point now) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 20));
}

// Sends a keep-alive (a global request that asks for a reply) without waiting for the reply, which
// then arrives as a packet like any other. In blocking mode the library would wait for the reply and
// take it in, unseen by the keep-alive count, so a server that answers would still time out. The
// library keeps one such request open: a call that finds the previous reply only clears it, so the
// second call sends; while the previous one is unanswered, neither sends.
void send_keepalive(ssh_session s) {
    ssh_set_blocking(s, 0);
    ssh_send_keepalive(s);
    ssh_send_keepalive(s);
    ssh_set_blocking(s, 1);
}

// The private-key reader must never ask on a terminal: it gets a callback that refuses.
int refuse_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

// A null passphrase means none was given, and an encrypted key then fails instead of prompting.
// The returned KeyPtr owns the key.
Result<KeyPtr> read_key(const std::string& text, const char* passphrase) {
    ssh_key key = nullptr;
    if (is_putty_key(text)) {
        // Read here and handed to the SSH library in the OpenSSH form, which it reads.
        auto converted = putty_key_to_openssh(text, passphrase);
        if (!converted) return fail(converted.error());
        // The converted text is imported without a passphrase, as the conversion has already used
        // it.
        int rc = ssh_pki_import_privkey_base64(converted->c_str(), nullptr, refuse_prompt, nullptr, &key);
        // Wiped before the result is looked at, so that the failure path leaves no copy of the
        // private key in this string either.
        wipe_secret(*converted);
        if (rc != SSH_OK || !key) return fail("the PuTTY key's contents can't be used");
        return KeyPtr(key);
    }
    if (ssh_pki_import_privkey_base64(text.c_str(), passphrase, refuse_prompt, nullptr, &key) != SSH_OK || !key) {
        return fail(passphrase ? "the key can't be decoded with the given passphrase, or its format isn't supported"
                               : "the key is encrypted or its format isn't supported");
    }
    return KeyPtr(key);
}

// Decodes the key without a passphrase first; only when that fails is the password tried as one.
Result<KeyPtr> decode_private_key(const std::string& text, const std::optional<std::string>& password) {
    auto plain = read_key(text, nullptr);
    if (plain || !password) return plain;
    return read_key(text, password->c_str());
}

// Tries the addresses in order until one accepts, all within the deadline. Yields the connected
// socket, or no value when the deadline passed, or the failure's text.
std::expected<std::optional<int>, std::string> tcp_connect(const HostAddresses& addresses, Clock::time_point deadline) {
    std::string last_error = "no address found";
    for (const auto& address : addresses) {
        const auto* sa = reinterpret_cast<const sockaddr*>(&address.address);
        // Non-blocking from the start, so that connect() returns at once and the wait below can
        // keep to the deadline.
        int fd = socket(sa->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last_error = last_os_text();
            continue;
        }
        int rc = ::connect(fd, sa, address.length);
        if (rc != 0 && errno != EINPROGRESS) {
            last_error = last_os_text();
            close(fd);
            continue;
        }
        if (rc != 0) {
            pollfd p{fd, POLLOUT, 0};
            for (;;) {
                auto now = Clock::now();
                // No value, unlike an error, tells establish() to report a time-out.
                if (now >= deadline) {
                    close(fd);
                    return std::optional<int>();
                }
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
                // Waits at most a second at a time, which also keeps the count within an int; the
                // loop then checks the deadline again.
                int n = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
                if (n > 0) break;
                if (n < 0 && errno != EINTR) break;
            }
            // The socket also becomes writable when the connection attempt fails, so only SO_ERROR
            // tells the two apart.
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
                last_error = os_text(err);
                close(fd);
                continue;
            }
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a failure here is harmless
        return std::optional<int>(fd);
    }
    // The text belongs to the last address that failed; the initial one remains only when the list
    // was empty.
    return std::unexpected(last_error);
}

// One asynchronous lookup of the system resolver. It owns itself: it is freed by its completion
// notice, or right away when the request could not be queued.
struct Lookup {
    std::string host;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    LookupDone done;

    // The resolver calls this on a thread of its own. Taking the pointer into a unique_ptr first
    // frees the Lookup on both ways out, after `done` has run.
    static void finished(sigval value) {
        std::unique_ptr<Lookup> lookup(static_cast<Lookup*>(value.sival_ptr));
        int rc = gai_error(&lookup->request);
        addrinfo* found = lookup->request.ar_result;
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
        if (rc != 0) {
            lookup->done(fail(gai_strerror(rc)));
            return;
        }
        HostAddresses addresses;
        for (auto* ai = found; ai; ai = ai->ai_next) {
            // An address that wouldn't fit is skipped, since the copy below takes its full length.
            if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
            HostAddress a;
            std::memcpy(&a.address, ai->ai_addr, ai->ai_addrlen);
            a.length = ai->ai_addrlen;
            addresses.push_back(a);
        }
        lookup->done(std::move(addresses));
    }
};

}  // namespace

// The returned function calls `done` exactly once: at once for a bad name or a request that can't
// be queued, otherwise later from Lookup::finished.
HostResolver system_resolver() {
    return [](const std::string& host, uint16_t port, LookupDone done) {
        // The resolver reads the name up to a NUL, which would make it look up another name.
        if (host.find('\0') != std::string::npos) return done(fail("the host name holds a NUL character"));
        auto lookup = std::make_unique<Lookup>();
        lookup->host = host;
        // The port goes in as the service, so the addresses found already contain it and
        // tcp_connect() can use them as they are.
        lookup->service = std::to_string(port);
        lookup->hints.ai_family = AF_UNSPEC;
        // Without a socket type the resolver would list an address once for each type.
        lookup->hints.ai_socktype = SOCK_STREAM;
        lookup->hints.ai_flags = AI_ADDRCONFIG;
        // The request points into the Lookup's own strings and hints, so the Lookup must stay
        // alive, at the same place, until the notice comes.
        lookup->request.ar_name = lookup->host.c_str();
        lookup->request.ar_service = lookup->service.c_str();
        lookup->request.ar_request = &lookup->hints;
        lookup->done = std::move(done);
        sigevent notice{};
        notice.sigev_notify = SIGEV_THREAD;
        notice.sigev_notify_function = &Lookup::finished;
        notice.sigev_value.sival_ptr = lookup.get();
        gaicb* list[] = {&lookup->request};
        if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, &notice); rc != 0) {
            // No notice comes for a request that wasn't queued, so the callback is moved out and
            // told here, and the unique_ptr frees the Lookup.
            auto done = std::move(lookup->done);
            done(fail(gai_strerror(rc)));
            return;
        }
        lookup.release();  // Lookup::finished frees it
    };
}

// State shared by the SftpConnection and its thread. Each holds a shared_ptr, so it outlives
// whichever lets go first. By the time it is destroyed the thread must be joined or detached, as
// destroying a joinable std::thread ends the program.
struct SftpConnection::Core {
    ConnectRequest request;
    std::thread thread;
    // An eventfd that interrupts the poll in serve() when there is a new request or a stop.
    int wake_fd = -1;

    // Guarded by `mutex`: the queue of requests not yet written, and the end state.
    mutable std::mutex mutex;
    // Each entry is the packet type with its body and callback; the id is given only when
    // write_pending() frames it.
    std::deque<std::pair<uint8_t, std::pair<std::string, ReplyCallback>>> queue;
    uint32_t next_id = 1;
    // Set by the destructor to ask the loop to stop; `ended` is the thread's answer, set by
    // teardown(), after which send() refuses requests.
    bool stopping = false;
    bool ended = false;

    // Filled by start_sftp() before the connection is handed out and not changed afterwards, which
    // is why extensions() reads it without the lock.
    std::map<std::string, std::string> extensions;

    // Only the connection's thread touches these.
    SessionPtr session;
    // Declared after `session` so that it is destroyed first; freeing the session would free its
    // channels too.
    ChannelPtr channel;
    int fd = -1;
    // Requests already framed, by id, until their reply comes or teardown() fails them.
    std::unordered_map<uint32_t, ReplyCallback> pending;
    std::string inbox;
    std::string outbox;
    // The bytes of `outbox` before this position have been handed to libssh.
    size_t out_pos = 0;

    ~Core() {
        if (wake_fd >= 0) close(wake_fd);
    }

    // Wakes add up in the eventfd's counter, so one sent before the loop reaches its poll isn't
    // lost: the poll then returns at once.
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    }

    // Drives one non-blocking libssh call until it stops asking to be called again or the deadline
    // passes. Returns the last code and whether the deadline ended it.
    template <class F>
    std::pair<int, bool> drive(Clock::time_point deadline, int again, F&& call) {
        for (;;) {
            int rc = call();
            if (rc != again) return {rc, false};
            auto now = Clock::now();
            if (now >= deadline) return {rc, true};
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, poll_wait(deadline, now));
        }
    }

    // libssh's texts can quote what the server sent, in whatever bytes it chose.
    std::string ssh_error() const { return utf8::shown(ssh_get_error(session.get())); }

    Status establish();
    Status login(Clock::time_point deadline);
    Status start_sftp(Clock::time_point deadline);
    void serve();
    void teardown(const std::string& why);

    bool write_pending();
    bool read_available(bool& got);
    bool dispatch_replies();
};

// Runs on the connection's thread. On failure it leaves the socket, session and channel for
// teardown() to release, so connect() calls that on any error.
Status SftpConnection::Core::establish() {
    const auto& r = request;
    auto deadline = Clock::now() + r.connect_deadline;
    auto timed_out = [&] { return fail(fmt::format("Timed out connecting to {}", r.host)); };
    auto couldnt = [&](const std::string& why) { return fail(fmt::format("Couldn't connect to {}: {}", r.host, why)); };

    auto sock = tcp_connect(r.addresses, deadline);
    if (!sock) return couldnt(sock.error());
    if (!*sock) return timed_out();
    fd = **sock;

    session.reset(ssh_new());
    if (!session) {
        close(fd);
        // Cleared because teardown() closes any `fd` that isn't negative, and by then the number
        // could belong to another file.
        fd = -1;
        return couldnt("out of memory");
    }
    ssh_session s = session.get();
    // The user's own SSH set-up (configuration files, known hosts, agent, identities) plays no part.
    bool no = false;
    int verbosity = SSH_LOG_NOLOG;
    long timeout_seconds = 10;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
    ssh_options_set(s, SSH_OPTIONS_HOST, r.host.c_str());
    unsigned int port = r.port;
    ssh_options_set(s, SSH_OPTIONS_PORT, &port);
    ssh_options_set(s, SSH_OPTIONS_USER, r.username.c_str());
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_IDENTITY_AGENT, "/dev/null");
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout_seconds);
    socket_t sfd = fd;
    // With a connected socket set, libssh skips its own name lookup and connecting; the host
    // option no longer decides where it connects.
    ssh_options_set(s, SSH_OPTIONS_FD, &sfd);
    ssh_set_blocking(s, 0);

    auto [rc, late] = drive(deadline, SSH_AGAIN, [&] { return ssh_connect(s); });
    if (late) return timed_out();
    if (rc != SSH_OK) return couldnt(ssh_error());

    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(s, &raw) != SSH_OK || !raw) return couldnt(ssh_error());
    // The library hands over its own reference to the key, which must be freed on every return
    // below.
    KeyPtr server_key(raw);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(server_key.get(), &b64) != SSH_OK || !b64) return couldnt("can't read the server's host key");
    std::string key_text(b64);
    ssh_string_free_char(b64);
    const char* algorithm = ssh_key_type_to_char(ssh_key_type(server_key.get()));
    // Has to come before the login: when a check is set, neither password nor key is used with a
    // server that it turned down.
    if (r.check_host_key) {
        if (auto ok = r.check_host_key(algorithm ? algorithm : "unknown", key_text); !ok) return couldnt(ok.error());
    }

    // Counted from here, so time spent in the host key check doesn't shorten the login. The one
    // deadline covers both the login and the start of SFTP.
    auto login_deadline = Clock::now() + r.login_deadline;
    TRY_STATUS(login(login_deadline));
    TRY_STATUS(start_sftp(login_deadline));
    // serve() relies on blocking mode, in which writing and flushing wait inside the library; its
    // reads use the non-blocking call.
    ssh_set_blocking(s, 1);
    return {};
}

// Tries the private key, then the password, then keyboard-interactive. A refusal moves on to the
// next method, while a time-out or a library error ends the login at once.
Status SftpConnection::Core::login(Clock::time_point deadline) {
    const auto& r = request;
    ssh_session s = session.get();
    auto refused = [&] { return fail(fmt::format("{} didn't accept the login for {}", r.host, r.username)); };
    auto late = [&] { return fail(fmt::format("Timed out logging in to {}", r.host)); };

    if (r.private_key) {
        auto key = decode_private_key(*r.private_key, r.password);
        if (!key) return fail("Couldn't read the private key: " + key.error());
        // libssh picks rsa-sha2-512 or rsa-sha2-256 for an RSA key from the server's signature list
        // (server-sig-algs) and falls back to ssh-rsa when the server sends none.
        auto [rc, timed_out] = drive(deadline, SSH_AUTH_AGAIN, [&] {
            return ssh_userauth_publickey(s, r.username.c_str(), key->get());
        });
        if (timed_out) return late();
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc == SSH_AUTH_ERROR) return fail(ssh_error());
    }
    // Both remaining methods need the password, so a refused key is final without one.
    if (!r.password) return refused();

    auto [rc, timed_out] = drive(deadline, SSH_AUTH_AGAIN, [&] {
        return ssh_userauth_password(s, r.username.c_str(), r.password->c_str());
    });
    if (timed_out) return late();
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) return fail(ssh_error());

    // Keyboard-interactive: every prompt is answered with the password. A server that keeps asking
    // is bounded by the deadline and by a limit on the number of rounds.
    for (int round = 0; round < 32; ++round) {
        // Each call sends the answers set in the round before and returns SSH_AUTH_INFO when the
        // server has new prompts. A round without prompts simply leads to the next call.
        auto [krc, klate] = drive(deadline, SSH_AUTH_AGAIN, [&] { return ssh_userauth_kbdint(s, r.username.c_str(), ""); });
        if (klate) return late();
        if (krc == SSH_AUTH_SUCCESS) return {};
        if (krc == SSH_AUTH_ERROR) return fail(ssh_error());
        if (krc != SSH_AUTH_INFO) return refused();
        int prompts = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < prompts; ++i) {
            if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), r.password->c_str()) < 0) return fail(ssh_error());
        }
    }
    return refused();
}

// Opens the channel, requests the "sftp" subsystem and exchanges versions, still in non-blocking
// mode. On success `extensions` is filled and requests may be framed.
Status SftpConnection::Core::start_sftp(Clock::time_point deadline) {
    ssh_session s = session.get();
    auto late = [&] { return fail(fmt::format("Timed out logging in to {}", request.host)); };
    channel.reset(ssh_channel_new(s));
    if (!channel) return fail(ssh_error());
    auto [orc, olate] = drive(deadline, SSH_AGAIN, [&] { return ssh_channel_open_session(channel.get()); });
    if (olate) return late();
    if (orc != SSH_OK) return fail(ssh_error());
    auto [src, slate] = drive(deadline, SSH_AGAIN, [&] { return ssh_channel_request_subsystem(channel.get(), "sftp"); });
    if (slate) return late();
    if (src != SSH_OK) return fail(ssh_error());

    // SSH_FXP_INIT with version 3, then the server's SSH_FXP_VERSION.
    PacketWriter init;
    // The length 5 is one type byte and four bytes of version. This packet has no request id, so
    // frame_request() isn't used for it.
    init.u32(5).u8(kFxpInit).u32(3);
    std::string bytes = init.take();
    size_t sent = 0;
    while (sent < bytes.size()) {
        int n = ssh_channel_write(channel.get(), bytes.data() + sent, static_cast<uint32_t>(bytes.size() - sent));
        if (n < 0) return fail(SftpError::io(ssh_error()).text());
        sent += static_cast<size_t>(n);
        // Nothing was taken, so wait briefly for the server before trying again.
        if (n == 0) {
            auto now = Clock::now();
            if (now >= deadline) return late();
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, poll_wait(deadline, now));
        }
    }
    std::string reply;
    char buffer[4096];
    for (;;) {
        // The first four bytes give the length, so 9 bytes are needed for a reply whose length is
        // 5. The limit is checked before the rest is awaited, so a huge length can't make `reply`
        // grow without end.
        if (reply.size() >= 4) {
            PacketReader head(std::string_view(reply).substr(0, 4));
            uint32_t len = *head.u32();
            if (len > kMaxPacketLength) return fail(SftpError::limit("packet too long").text());
            if (reply.size() >= 4 + size_t(len)) break;
        }
        int n = ssh_channel_read_nonblocking(channel.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            reply.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 || ssh_channel_is_eof(channel.get()) || ssh_channel_is_closed(channel.get())) {
            return fail(SftpError::io("the server closed the SFTP channel").text());
        }
        auto now = Clock::now();
        if (now >= deadline) return late();
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, poll_wait(deadline, now));
    }
    PacketReader r(std::string_view(reply).substr(4));
    auto type = r.u8();
    if (!type || *type != kFxpVersion) return fail(SftpError::unexpected().text());
    auto version = r.u32();
    if (!version) return fail(version.error().text());
    if (*version != 3) return fail(fmt::format("the server speaks SFTP version {}, not 3", *version));
    while (!r.at_end()) {
        auto name = r.string();
        // A failed name passes its error on to `data`, so the one check below covers both. A
        // repeated name keeps its last data.
        auto data = name ? r.string() : SftpResult<std::string_view>(std::unexpected(name.error()));
        if (!data) return fail(data.error().text());
        extensions[std::string(*name)] = std::string(*data);
    }
    // Bytes after the version reply would be replies to requests never sent; keep them for parsing.
    inbox = reply.substr(4 + *PacketReader(std::string_view(reply).substr(0, 4)).u32());
    return {};
}

// Frames all queued requests, then writes as much as the server's window takes. What doesn't fit
// stays in `outbox` for the next round. False means that the connection has failed.
bool SftpConnection::Core::write_pending() {
    {
        std::lock_guard lock(mutex);
        while (!queue.empty()) {
            auto& [type, item] = queue.front();
            uint32_t id = next_id++;
            if (out_pos > 0 && out_pos == outbox.size()) {
                outbox.clear();
                out_pos = 0;
            }
            outbox += frame_request(type, id, item.first);
            // Registered before any byte is written, so a reply always finds its callback.
            pending.emplace(id, std::move(item.second));
            queue.pop_front();
        }
    }
    bool wrote = false;
    while (out_pos < outbox.size()) {
        uint32_t window = ssh_channel_window_size(channel.get());
        // Writing into a closed window would block this thread, while the packet that opens the
        // window still has to be read. Stopping here lets serve() go on to the reading.
        if (window == 0) break;
        // With 300000 bytes left and a 2 MiB window, this writes 262144 bytes and then 37856.
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>({outbox.size() - out_pos, window, 256 * 1024}));
        int n = ssh_channel_write(channel.get(), outbox.data() + out_pos, chunk);
        if (n < 0) return false;
        if (n == 0) break;
        out_pos += static_cast<size_t>(n);
        wrote = true;
    }
    if (out_pos == outbox.size()) {
        outbox.clear();
        out_pos = 0;
    }
    // Gives the socket up to 10 s to take the data; only an error ends the connection, not running
    // out of time.
    if (wrote && ssh_blocking_flush(session.get(), 10'000) == SSH_ERROR) return false;
    return true;
}

bool SftpConnection::Core::read_available(bool& got) {
    static thread_local std::vector<char> buffer(256 * 1024);
    // At most 64 rounds of 256 KiB, so 16 MiB, before the replies are dispatched and new requests
    // get their turn.
    for (int rounds = 0; rounds < 64; ++rounds) {
        int n = ssh_channel_read_nonblocking(channel.get(), buffer.data(), static_cast<uint32_t>(buffer.size()), 0);
        if (n < 0) return false;
        if (n == 0) break;
        inbox.append(buffer.data(), static_cast<size_t>(n));
        got = true;
    }
    // False can come together with new data in `inbox`, so the caller dispatches that before it
    // stops.
    return !(ssh_channel_is_eof(channel.get()) || ssh_channel_is_closed(channel.get()) || !ssh_is_connected(session.get()));
}

// Handles every complete packet in `inbox` and keeps an incomplete one for the next read. No lock
// is held while callbacks run, so they may call send(), as a short block read does. False means a
// length that can't be right, after which the packet borders are lost.
bool SftpConnection::Core::dispatch_replies() {
    size_t pos = 0;
    while (inbox.size() - pos >= 4) {
        std::string_view view(inbox);
        uint32_t len = *PacketReader(view.substr(pos, 4)).u32();
        // Type and id already take 5 bytes, so the two reads below can't fail on an accepted
        // length.
        if (len > kMaxPacketLength || len < 5) return false;
        if (inbox.size() - pos - 4 < len) break;
        PacketReader r(view.substr(pos + 4, len));
        uint8_t type = *r.u8();
        uint32_t id = *r.u32();
        pos += 4 + len;
        auto it = pending.find(id);
        if (it == pending.end()) continue;  // a reply nobody waits for
        auto callback = std::move(it->second);
        pending.erase(it);
        // `pos` is already past the packet: one at 0 with length 9 moves it to 13, and 13 - 9 + 5
        // = 9 is where the payload of 4 bytes starts, after length, type and id.
        callback(SftpReply{type, std::string(view.substr(pos - len + 5, len - 5))});
    }
    // Erased once at the end, so the remaining bytes are moved once and not for each packet.
    inbox.erase(0, pos);
    return true;
}

// The connection's life after login. Each round writes, reads, dispatches, and sleeps in poll only
// when there was nothing to read. Every way out leads to teardown(), with `why` as the error the
// waiting requests get.
void SftpConnection::Core::serve() {
    auto last_rx = Clock::now();
    auto last_keepalive = last_rx;
    int missed = 0;
    // The answer to a keep-alive carries no channel data, and the library may take it off the socket
    // inside any of its calls, before the poll below could see it; the system's count of the bytes
    // received shows it all the same.
    auto received = tcp_bytes_received(fd);
    // When the system gives no count this says no, and only channel data and the poll below show
    // that the server is alive.
    auto heard = [&] {
        auto now = tcp_bytes_received(fd);
        bool more = now && received && *now != *received;
        received = now;
        return more;
    };
    std::string why = "the connection was closed";
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (stopping) break;
        }
        if (!write_pending()) {
            why = ssh_error();
            break;
        }
        bool got = false;
        bool alive = read_available(got);
        // heard() comes first so that it runs every round and brings its count up to date;
        // skipped, it would report the same bytes as new one round later.
        if (heard() || got) {
            last_rx = Clock::now();
            missed = 0;
        }
        if (!dispatch_replies()) {
            why = "a reply exceeded the packet size limit";
            break;
        }
        // Checked after dispatching, so replies that came just before the close still reach their
        // callbacks.
        if (!alive) break;
        // libssh may hold more data that it has already taken off the socket, which poll can't
        // see, so read again until nothing comes.
        if (got) continue;

        auto now = Clock::now();
        // With an interval of 30 s and a limit of 3, a server silent since 0 s gets keep-alive
        // rounds at 30, 60 and 90 s, and the connection ends at 120 s. Anything received resets
        // the count.
        auto due = std::max(last_rx, last_keepalive) + request.keepalive_interval;
        if (now >= due) {
            if (missed >= request.keepalive_limit) {
                why = "keep-alive time-out";
                break;
            }
            send_keepalive(session.get());
            ++missed;
            last_keepalive = now;
            continue;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // The cast cuts off fractions, so without the added millisecond the last part before `due`
        // would be spent spinning on zero waits.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
        int n = poll(fds, 2, static_cast<int>(std::min<long long>(wait, 60'000)));
        // The bytes are still in the socket here, and the next round reads them; their arrival
        // alone proves that the server is alive.
        if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            last_rx = Clock::now();
            missed = 0;
        }
        if (n > 0 && (fds[1].revents & POLLIN)) {
            uint64_t count;
            // Reading resets the counter to zero, however many wakes it holds; otherwise poll
            // would return at once from now on.
            [[maybe_unused]] auto r = read(wake_fd, &count, sizeof count);
        }
    }
    teardown(why);
}

// Runs on the connection's thread, after a failed establish() as well as at the end of serve().
void SftpConnection::Core::teardown(const std::string& why) {
    std::deque<std::pair<uint8_t, std::pair<std::string, ReplyCallback>>> waiting;
    {
        std::lock_guard lock(mutex);
        // Set under the same lock that empties the queue, so each request is either failed below
        // or refused by send(), and no callback is forgotten.
        ended = true;
        waiting.swap(queue);
    }
    if (session) {
        // Replaces the 10 s set at the connect, so that a dead server can't hold up the closing
        // for long.
        long quick = 1;
        ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &quick);
    }
    channel.reset();
    session.reset();
    // libssh leaves a socket that it was given open.
    if (fd >= 0) close(fd);
    fd = -1;
    auto error = SftpError::io(why);
    // Callbacks run without the lock; a send() from one of them is refused at once and can't
    // change `pending` during this loop.
    for (auto& [id, callback] : pending) callback(std::unexpected(error));
    pending.clear();
    for (auto& item : waiting) item.second.second(std::unexpected(error));
}

// Returns at once; `done` is called on the new thread, with the connection or the error. The
// thread's own reference keeps the Core alive.
void SftpConnection::connect(ConnectRequest request, ConnectCallback done) {
    auto core = std::make_shared<Core>();
    core->request = std::move(request);
    core->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Held until `thread` is assigned, as the new thread may fail quickly and detach it, and the
    // destructor may look at it from inside `done`.
    std::lock_guard lock(core->mutex);
    core->thread = std::thread([core, done = std::move(done)]() mutable {
        auto outcome = core->establish();
        if (!outcome) {
            core->teardown("not connected");
            {
                std::lock_guard lock(core->mutex);
                // No SftpConnection exists to join this thread, so it must be detached before the
                // last reference to the Core goes.
                core->thread.detach();
            }
            done(std::unexpected(outcome.error()));
            return;
        }
        // Requests sent from inside `done` are only queued; they go out when serve() starts.
        done(std::unique_ptr<SftpConnection>(new SftpConnection(core)));
        core->serve();
    });
}

SftpConnection::SftpConnection(std::shared_ptr<Core> core) : m_core(std::move(core)) {}

// Waits for the loop to end, so callbacks of open requests have run by then, except when it is
// called on the connection's own thread. A thread can't join itself, so it is detached there and
// finishes with its own reference to the Core.
SftpConnection::~SftpConnection() {
    {
        std::lock_guard lock(m_core->mutex);
        m_core->stopping = true;
    }
    m_core->wake();
    if (m_core->thread.get_id() == std::this_thread::get_id()) {
        m_core->thread.detach();
    } else if (m_core->thread.joinable()) {
        m_core->thread.join();
    }
}

// May be called from any thread. The callback runs on the connection's thread, or right here,
// before this returns, when the connection has ended.
void SftpConnection::send(uint8_t type, std::string body, ReplyCallback on_reply) {
    {
        std::lock_guard lock(m_core->mutex);
        if (!m_core->ended) {
            m_core->queue.emplace_back(type, std::make_pair(std::move(body), std::move(on_reply)));
            m_core->wake();
            return;
        }
    }
    // Outside the lock, so that the callback may call send() or closed() itself.
    on_reply(std::unexpected(SftpError::io("the connection was closed")));
}

// Turns true only when teardown() runs, so a connection that the server has dropped may still look
// open until the loop notices.
bool SftpConnection::closed() const {
    std::lock_guard lock(m_core->mutex);
    return m_core->ended;
}

const std::map<std::string, std::string>& SftpConnection::extensions() const { return m_core->extensions; }

}  // namespace ombrix::storage_sftp
