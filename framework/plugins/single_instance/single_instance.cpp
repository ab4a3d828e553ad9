/*
 * Makes sure one process per lock folder acts on a launch: the process that gets the file lock
 * listens on a Unix socket, and a later one sends it its arguments and working folder.
 * SingleInstance::start picks the role from the lock, then calls Listener::create or hand_over. On
 * the sending side a launch goes through encode, send_all and a half-close; on the listening side
 * through read_all, decode, a one-byte acknowledgement and the callback. Both sides check the
 * peer's user id before any launch data is exchanged. A wake pipe shared by the listener's threads
 * ends their waits on destruction.
 */
#include "framework/plugins/single_instance/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/net/accept.hpp"
#include "base/os_error.hpp"

namespace ombrix::plugins::single_instance {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A launch's message is small; anything larger is not one of ours.
constexpr std::size_t kMaxMessage = 1 << 20;
// How long a second launch waits for the running instance to take its message.
constexpr std::chrono::milliseconds kExchangeLimit{5000};
// How long the running instance gives one peer to send its whole message: a launch sends it at once.
constexpr std::chrono::milliseconds kPeerLimit{2000};
// Peers served at the same time; a connection beyond them is closed at once.
constexpr std::size_t kMaxPeers = 32;
// A second launch may find the lock taken before the first instance listens; it tries again this
// often, this many times.
constexpr int kConnectAttempts = 100;
constexpr std::chrono::milliseconds kConnectPause{20};
constexpr char kAck = '1';

// Writes the least significant byte first whatever the machine's byte order: 258 becomes 02 01 00
// 00. take_u32 must read in the same order.
void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// Consumes four bytes from the front of the view on success and leaves the view untouched on
// failure. Each byte goes through unsigned char first, because a negative char would otherwise
// sign-extend and set the higher bits of the value.
Result<std::uint32_t> take_u32(std::string_view& in) {
    if (in.size() < 4) return fail("truncated launch message");
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(4);
    return value;
}

Result<std::string> take_text(std::string_view& in) {
    auto size = TRY(take_u32(in));
    // The length comes from the peer, so it is compared with what is left before it is used:
    // substr would silently return a shorter text, and remove_prefix past the end is undefined.
    if (in.size() < size) return fail("truncated launch message");
    std::string text(in.substr(0, size));
    in.remove_prefix(size);
    return text;
}

Result<sockaddr_un> socket_address(const stdfs::path& socket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = socket.native();
    // The comparison is >= because the terminating zero must fit too. With the 108 bytes Linux
    // gives sun_path, the longest usable path has 107.
    if (text.size() >= sizeof address.sun_path) return fail(fmt::format("socket path too long: {}", text));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Asks the kernel for the user id behind the other end, so the answer does not depend on anything
// the peer sends. A failed query counts as a different user.
bool peer_is_same_user(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::geteuid();
}

// Never goes below zero, because poll reads a negative timeout as "wait forever". The cast
// truncates, so less than a millisecond left also gives 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until the peer closes its side, within the limits of size and time; a byte on `wake` (when
// given) ends the wait early.
Result<std::string> read_all(int fd, Clock::time_point deadline, int wake = -1) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        // The deadline is fixed and the timeout is recomputed on each pass, so a peer that
        // trickles bytes cannot stretch the total wait. An interrupted poll also resumes with just
        // the time that remains.
        int ready = ::poll(p, wake >= 0 ? 2 : 1, remaining_ms(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return fail("the peer did not finish in time");
        // Tested before the data, so that closing the listener wins over a peer that still has
        // bytes to deliver.
        if (wake >= 0 && p[1].revents) return fail("the listener is closing");
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(last_os_text());
        // End of stream is the end of the message; the stream has no outer length field. The
        // sender must therefore close or shut down its writing side.
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessage) return fail("launch message too large");
    }
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a vanished peer into an ordinary error; without it the write would
        // raise SIGPIPE, which by default ends the process.
        auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // send may take part of the data, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

// For the single argument "a" and the folder "/" the result is 14 bytes: 4 for the count 1, then 4
// + 1 for "a" and 4 + 1 for "/". decode must change together with this order.
std::string encode(const Launch& launch) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
    for (const auto& arg : launch.args) put_text(out, arg);
    put_text(out, launch.cwd);
    return out;
}

Result<Launch> decode(std::string_view in) {
    Launch launch;
    auto count = TRY(take_u32(in));
    // Each text needs at least its 4-byte length, so a larger count cannot be honest and is
    // refused before the loop allocates anything. In the 14-byte example 10 bytes follow the
    // count, which allows at most 2 texts, and 1 passes.
    if (count > in.size() / 4) return fail("truncated launch message");
    for (std::uint32_t i = 0; i < count; ++i) launch.args.push_back(TRY(take_text(in)));
    launch.cwd = TRY(take_text(in));
    if (!in.empty()) return fail("trailing bytes after the launch message");
    return launch;
}

Launch current_launch(int argc, char** argv) {
    Launch launch;
    for (int i = 0; i < argc; ++i) launch.args.emplace_back(argv[i]);
    std::error_code error;
    // The error_code form does not throw: if the working folder cannot be determined, for instance
    // because it was deleted, cwd is left empty and the launch still goes ahead.
    launch.cwd = stdfs::current_path(error).string();
    return launch;
}

Result<std::unique_ptr<Listener>> Listener::create(const stdfs::path& socket, Callback callback) {
    auto address = TRY(socket_address(socket));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(last_os_text());
    // Only the holder of the lock gets here, so a socket file left at the path is stale.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT) return fail(last_os_text());
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(last_os_text());
    // Non-blocking, so that a peer that leaves between the wake-up and the accept blocks nothing.
    if (::chmod(socket.c_str(), 0600) != 0 || ::listen(fd.get(), 16) != 0 ||
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        // The text is taken before unlink runs, since that call may overwrite errno.
        auto text = last_os_text();
        ::unlink(socket.c_str());
        return fail(text);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        auto text = last_os_text();
        ::unlink(socket.c_str());
        return fail(text);
    }
    return std::unique_ptr<Listener>(
        new Listener(socket, std::move(fd), UniqueFd(wake[0]), UniqueFd(wake[1]), std::move(callback)));
}

Listener::Listener(stdfs::path socket, UniqueFd fd, UniqueFd wake_read, UniqueFd wake_write, Callback callback)
    : m_socket(std::move(socket)), m_fd(std::move(fd)), m_wake_read(std::move(wake_read)),
      m_wake_write(std::move(wake_write)), m_callback(std::move(callback)) {
    // The thread starts in the body, when the members it uses are all initialised; m_thread is
    // also the last one declared.
    m_thread = std::thread([this] { serve(); });
}

Listener::~Listener() {
    // The byte stays in the pipe, so the listening thread and every peer's thread see it.
    char byte = 0;
    (void)!::write(m_wake_write.get(), &byte, 1);
    // The listening thread is joined first because it adds to and erases from m_peers. Once it has
    // ended, the loop below can walk the list without a lock.
    m_thread.join();
    for (auto& peer : m_peers) peer.thread.join();
    ::unlink(m_socket.c_str());
}

// Accepts connections until the wake pipe becomes readable or poll fails. Each accepted peer gets
// its own thread, so one that sends nothing does not hold up the next.
void Listener::serve() {
    Clock::time_point paused_until{};
    for (;;) {
        const bool paused = Clock::now() < paused_until;
        pollfd fds[2] = {{m_wake_read.get(), POLLIN, 0}, {m_fd.get(), POLLIN, 0}};
        // During a pause the listening socket is left out of the poll, since a pending connection
        // would make it return at once and spin. The wake pipe stays in, so destruction is not
        // delayed. The minimum of 1 ms avoids zero timeouts when remaining_ms truncates the last
        // fraction.
        int ready = ::poll(fds, paused ? 1 : 2, paused ? std::max(1, remaining_ms(paused_until)) : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || fds[0].revents) return;
        if (paused || !fds[1].revents) continue;
        auto accepted = net::accept_connection(m_fd.get());
        if (accepted.pause) paused_until = Clock::now() + net::kAcceptPause;
        if (accepted.fd < 0) continue;
        UniqueFd connection(accepted.fd);
        // Finished peers are joined and removed here, on the next accept, rather than when they
        // end. The flag is set after serve_one returns, so these joins are brief.
        std::erase_if(m_peers, [](Peer& peer) {
            if (!peer.done->load()) return false;
            peer.thread.join();
            return true;
        });
        if (m_peers.size() >= kMaxPeers) continue;
        // Shared by the thread and its Peer entry: the entry may move within the vector or be
        // erased, so the thread cannot point into it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([this, done, connection = std::move(connection)] {
                serve_one(connection.get());
                done->store(true);
            });
            m_peers.push_back({done, std::move(thread)});
        } catch (const std::system_error&) {
            // No thread for this peer now: it is closed and may try again.
        }
    }
}

void Listener::serve_one(int connection) {
    // A peer of another account is dropped before a byte of it is read.
    if (!peer_is_same_user(connection)) return;
    auto bytes = read_all(connection, Clock::now() + kPeerLimit, m_wake_read.get());
    if (!bytes) return;
    auto launch = decode(*bytes);
    if (!launch) return;
    // A message that is late, malformed or from another user never gets here, and its sender sees
    // the connection close without this byte.
    send_all(connection, std::string_view(&kAck, 1));
    std::lock_guard lock(m_callback_mutex);
    if (m_callback) m_callback(std::move(*launch));
}

// Blocks the calling process until the listener has answered or a limit passes. The order is
// connect, check the user, send, half-close, read the answer.
Status hand_over(const stdfs::path& socket, const Launch& launch) {
    auto address = TRY(socket_address(socket));
    UniqueFd fd;
    for (int attempt = 0;; ++attempt) {
        // Each attempt uses a new socket, because POSIX leaves the state of a socket unspecified
        // after a failed connect.
        fd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd) return fail(last_os_text());
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
        // The last attempt returns before sleeping, so 100 attempts mean 99 pauses of 20 ms, about
        // two seconds in all.
        if (attempt + 1 >= kConnectAttempts) return fail(fmt::format("the running instance does not answer: {}", last_os_text()));
        std::this_thread::sleep_for(kConnectPause);
    }
    if (!peer_is_same_user(fd.get())) return fail("the running instance belongs to another user");
    // The half-close tells the listener's read_all that the message is complete, while this side
    // can still receive. Without it the listener would wait until its time limit and drop the
    // launch.
    if (!send_all(fd.get(), encode(launch)) || ::shutdown(fd.get(), SHUT_WR) != 0)
        return fail(fmt::format("the running instance does not answer: {}", last_os_text()));
    auto answer = read_all(fd.get(), Clock::now() + kExchangeLimit);
    if (!answer || *answer != std::string_view(&kAck, 1)) return fail("the running instance did not take the launch");
    return {};
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::start(const stdfs::path& folder, const Launch& launch,
                                                              Callback on_second_instance) {
    // There are three outcomes: an error, an empty optional when another process holds the lock,
    // and a held lock.
    auto lock = folders::FileLock::try_acquire(folder / kLockName);
    if (!lock) return fail(lock.error());
    auto socket = folder / kSocketName;
    if (!lock->has_value()) {
        TRY_STATUS(hand_over(socket, launch));
        return std::unique_ptr<SingleInstance>();
    }
    auto listener = TRY(Listener::create(socket, std::move(on_second_instance)));
    // In SingleInstance the lock is declared before the listener, so the listener is destroyed
    // first and removes its socket file while the lock is still held. The other order could delete
    // the socket of a successor.
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(*lock), std::move(listener)));
}

}  // namespace ombrix::plugins::single_instance
