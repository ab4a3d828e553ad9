/*
 * Serves byte ranges over a loopback HTTP and WebSocket port against random single-use tickets.
 * Issuing puts tickets into a map under a mutex; an acceptor thread polls the listener and the
 * connections still sending their request head, checks a finished head, takes the ticket out of
 * the map and starts a thread that sends the bytes. A transfer that fails puts its ticket back, so
 * that redeeming can still hand the part out by the other route. The ticket map is shared by all
 * threads, while the connection list belongs to the acceptor until the destructor has joined it.
 */
#include "framework/side_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "base/net/accept.hpp"
#include "base/os_error.hpp"

namespace ombrix::framework {

Result<std::string> random_token() {
    // 32 bytes become 64 digits, since the two-digit format keeps leading zeros: a byte of 10
    // gives "0a".
    unsigned char bytes[32];
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from what it already has.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_text());
        }
        got += std::size_t(n);
    }
    std::string text;
    for (unsigned char b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

Result<std::unique_ptr<SideChannel>> SideChannel::create(std::string allowed_origin) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(last_os_text());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads the chosen one back into
    // the same structure.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, 64) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        // The error text is taken before close, which could overwrite errno.
        auto text = last_os_text();
        close(fd);
        return fail(text);
    }
    // Non-blocking: a peer that leaves between the wake-up and the accept must not stop the loop.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // From here on the channel owns the listener, so the failure returns below need no close of
    // their own: the destructor copes with a missing pipe (-1) and with a thread that was never
    // started.
    auto channel = std::unique_ptr<SideChannel>(new SideChannel(fd, ntohs(address.sin_port), std::move(allowed_origin)));
    if (pipe2(channel->m_wake, O_CLOEXEC) < 0) return fail(last_os_text());
    try {
        // Started last, because the loop reads the pipe and the listener at once. The raw pointer
        // stays valid since the destructor joins this thread before any member goes away.
        channel->m_acceptor = std::thread([raw = channel.get()] { raw->accept_loop(); });
    } catch (const std::system_error& error) {
        return fail(error.what());
    }
    return channel;
}

SideChannel::SideChannel(int listener, std::uint16_t port, std::string origin)
    : m_listener(listener), m_port(port), m_origin(std::move(origin)) {}

SideChannel::~SideChannel() {
    // The byte makes the pipe readable, which ends a poll that may have no timeout at all. The
    // acceptor must be joined before the connection list is read here, as it adds to that list
    // without a lock.
    if (m_wake[1] >= 0) {
        char c = 0;
        (void)!write(m_wake[1], &c, 1);
    }
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        std::lock_guard lock(m_mutex);
        m_tickets.clear();
    }
    // Transfers still sending are cut off, so that ending the program waits for none of them.
    for (auto& connection : m_connections) shutdown(connection.fd, SHUT_RDWR);
    // The descriptor is closed after the join, so a sending thread never works on a number the
    // system has already given to something else.
    for (auto& connection : m_connections) {
        connection.thread.join();
        close(connection.fd);
    }
    close(m_listener);
    for (int fd : m_wake)
        if (fd >= 0) close(fd);
}

Result<nlohmann::json> SideChannel::issue(std::shared_ptr<const Bytes> shared, std::size_t parts, Owner owner) {
    std::size_t size = shared->size();
    // No part is empty unless there are no bytes at all: 3 bytes asked for in 8 parts give 3
    // tickets, and 0 bytes give one ticket of length 0.
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(1, size));
    auto expires = std::chrono::steady_clock::now() + kTicketLifetime;
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::pair<std::string, Ticket>> tickets;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        // The remainder goes to the first parts, one byte each: 10 bytes in 4 parts give lengths
        // 3, 3, 2, 2 at offsets 0, 3, 6, 8.
        std::size_t length = size / parts + (i < size % parts ? 1 : 0);
        auto token = TRY(random_token());
        list.push_back({{"ticket", token}, {"offset", offset}, {"length", length}});
        // Collected locally first, so that a failing random source returns from here without
        // leaving some of the tickets in the map. The parts share one buffer, which lives until
        // its last ticket or transfer lets go.
        tickets.emplace_back(std::move(token), Ticket{shared, offset, length, expires, owner});
        offset += length;
    }
    std::lock_guard lock(m_mutex);
    auto now = std::chrono::steady_clock::now();
    // Tickets nobody came for are swept out here, when new ones are issued; there is no timer for
    // it.
    std::erase_if(m_tickets, [&](const auto& entry) { return entry.second.expires < now; });
    for (auto& [token, ticket] : tickets) m_tickets.emplace(std::move(token), std::move(ticket));
    return nlohmann::json{{"port", m_port}, {"size", size}, {"parts", std::move(list)}};
}

void SideChannel::revoke(std::uint64_t view, std::optional<std::uint32_t> channel) {
    // View 0 is the owner of tickets that belong to nobody in particular, so it must not match
    // them all.
    if (view == 0) return;
    // Declared before the lock so that it is destroyed after it: freeing a large buffer then does
    // not hold up the other threads.
    std::vector<Ticket> revoked;
    std::lock_guard lock(m_mutex);
    std::erase_if(m_tickets, [&](auto& entry) {
        const Owner& owner = entry.second.owner;
        if (owner.view != view || (channel && owner.channel != *channel)) return false;
        // The bytes are let go of outside the lock.
        revoked.push_back(std::move(entry.second));
        return true;
    });
}

std::size_t SideChannel::pending() const {
    std::lock_guard lock(m_mutex);
    // Counts expired tickets too, until the next issue sweeps them or someone asks for them.
    return m_tickets.size();
}

// Finding and erasing happen under one lock, so of two requests with the same token one gets the
// ticket and the other gets nothing. An expired ticket is removed as well, but answered with
// false.
bool SideChannel::take(const std::string& token, Ticket& out) {
    std::lock_guard lock(m_mutex);
    auto it = m_tickets.find(token);
    if (it == m_tickets.end()) return false;
    bool fresh = it->second.expires >= std::chrono::steady_clock::now();
    out = std::move(it->second);
    m_tickets.erase(it);
    return fresh;
}

// The ticket returns with its old expiry, so repeated failures do not prolong its life; one that
// has run out meanwhile is dropped.
void SideChannel::give_back(std::string token, Ticket value) {
    if (value.expires < std::chrono::steady_clock::now()) return;
    std::lock_guard lock(m_mutex);
    m_tickets.emplace(std::move(token), std::move(value));
}

std::optional<SideChannel::Part> SideChannel::redeem(const std::string& token) {
    Ticket ticket;
    // Goes through the same take as the socket route, so a part being sent there cannot be
    // redeemed at the same time.
    if (!take(token, ticket)) return std::nullopt;
    return Part{std::move(ticket.bytes), ticket.offset, ticket.length};
}

void SideChannel::accept_loop() {
    using Clock = std::chrono::steady_clock;
    std::vector<Waiting> waiting;
    Clock::time_point paused_until{};
    auto drop = [&](std::size_t i) {
        close(waiting[i].fd);
        waiting.erase(waiting.begin() + std::ptrdiff_t(i));
    };
    while (true) {
        auto now = Clock::now();
        // The next moment something must happen without any data: a head's limit or the end of a pause.
        auto next = Clock::time_point::max();
        for (const auto& w : waiting) next = std::min(next, w.deadline);
        const bool paused = now < paused_until;
        if (paused) next = std::min(next, paused_until);
        int timeout = -1;
        // Rounded up to whole milliseconds: with 0.4 ms left, a timeout of 0 would make the loop
        // spin until the deadline. A moment already past also gives 1.
        if (next != Clock::time_point::max())
            timeout = int(std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));

        std::vector<pollfd> fds;
        fds.push_back({m_wake[0], POLLIN, 0});
        // poll skips a negative descriptor, which mutes the listener during a pause while the
        // indexes stay put: 0 is the pipe, 1 the listener, and waiting[i] is at i + 2.
        fds.push_back({paused ? -1 : m_listener, POLLIN, 0});
        for (const auto& w : waiting) fds.push_back({w.fd, POLLIN, 0});
        if (poll(fds.data(), nfds_t(fds.size()), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;

        // Heads first (in reverse, so that erasing keeps the indexes of those still to look at).
        now = Clock::now();
        for (std::size_t i = waiting.size(); i-- > 0;) {
            auto& w = waiting[i];
            if (fds[i + 2].revents) {
                char buffer[4096];
                // One read per round is enough, as poll reports the socket again while data is
                // left. This keeps one busy peer from holding up the others.
                ssize_t n = recv(w.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                    drop(i);
                    continue;
                }
                if (n > 0) w.head.append(buffer, std::size_t(n));
                if (w.head.find("\r\n\r\n") != std::string::npos) {
                    // The descriptor and the head are moved out before the erase, which shifts the
                    // elements and leaves `w` referring to something else. From here answer() owns
                    // the descriptor.
                    int fd = w.fd;
                    std::string head = std::move(w.head);
                    waiting.erase(waiting.begin() + std::ptrdiff_t(i));
                    answer(fd, head);
                    continue;
                }
                // Tested after the search for the blank line, so it hits heads that are still
                // unfinished.
                if (w.head.size() > kMaxHead) {
                    drop(i);
                    continue;
                }
            }
            // The deadline is set once at the accept and not moved by arriving data, so sending a
            // byte now and then does not keep a place.
            if (now >= w.deadline) drop(i);
        }

        if (!paused && fds[1].revents) {
            auto accepted = net::accept_connection(m_listener);
            if (accepted.pause) paused_until = Clock::now() + net::kAcceptPause;
            if (accepted.fd >= 0) {
                if (waiting.size() >= kMaxWaiting) {
                    // The oldest waits longest: it gives way to the newcomer.
                    auto oldest = std::min_element(waiting.begin(), waiting.end(),
                                                   [](const Waiting& a, const Waiting& b) { return a.deadline < b.deadline; });
                    drop(std::size_t(oldest - waiting.begin()));
                }
                // Added after the loop over the heads, because `fds` has no entry for it until the
                // next round.
                waiting.push_back({accepted.fd, {}, Clock::now() + kHeadLimit});
            }
        }
    }
    for (auto& w : waiting) close(w.fd);
}

namespace {

bool send_all(int fd, const void* data, std::size_t size, int flags = 0) {
    auto* at = static_cast<const char*>(data);
    while (size > 0) {
        // send may take only a part, hence the loop. MSG_NOSIGNAL turns a connection closed by the
        // peer into an error return instead of a SIGPIPE that would end the program.
        ssize_t n = send(fd, at, size, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

// The value of a request header, found without regard to the case of its name.
std::optional<std::string> header_value(const std::string& request, std::string_view name) {
    std::size_t at = request.find("\r\n");
    while (at != std::string::npos) {
        std::size_t start = at + 2;
        std::size_t end = request.find("\r\n", start);
        // An empty line ends the headers, so nothing after it is searched.
        if (end == std::string::npos || end == start) break;
        std::string_view header(request.data() + start, end - start);
        auto colon = header.find(':');
        // The colon's place is compared first, which also guarantees that the header is long
        // enough for the comparison: "Origin: x" has its colon at 6, the length of "origin".
        if (colon == name.size() && g_ascii_strncasecmp(header.data(), name.data(), name.size()) == 0) {
            auto value = header.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            return std::string(value);
        }
        at = end;
    }
    return std::nullopt;
}

// Answers a WebSocket handshake and sends the ticket's bytes as one binary message, then closes.
// One message arrives in the page as one ArrayBuffer, without the small chunks of a streamed body.
struct TicketView {
    // Points into the ticket's buffer without owning it, so the ticket must outlive the view.
    const std::uint8_t* data;
    std::size_t length;
};

// Answers whether all of it was sent and the page then closed its end in order.
bool send_websocket(int fd, const std::string& key, TicketView ticket) {
    // The WebSocket handshake proves that the key was read: the key with the protocol's fixed text
    // appended, hashed with SHA-1 and written in base64.
    std::string accept_source = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    guint8 digest[20];
    gsize digest_size = sizeof digest;
    GChecksum* sha1 = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(sha1, reinterpret_cast<const guchar*>(accept_source.data()), gssize(accept_source.size()));
    g_checksum_get_digest(sha1, digest, &digest_size);
    g_checksum_free(sha1);
    gchar* accept = g_base64_encode(digest, digest_size);
    auto head = fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Accept: {}\r\n\r\n", accept);
    g_free(accept);
    std::string frame = head;
    frame.push_back(char(0x82));  // final fragment, binary
    // The frame header has three length forms, the longer ones with the high byte first: 100 is
    // the single byte 100, 1000 is 126, 3, 232, and 70000 is 127 followed by eight bytes ending in
    // 1, 17, 112.
    std::uint64_t length = ticket.length;
    if (length < 126) {
        frame.push_back(char(length));
    } else if (length < 65536) {
        frame.push_back(char(126));
        frame.push_back(char(length >> 8));
        frame.push_back(char(length & 0xff));
    } else {
        frame.push_back(char(127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(char((length >> shift) & 0xff));
    }
    // MSG_MORE lets the kernel join the header, the data and the closing frame into full packets;
    // the last send goes without it and pushes out the rest.
    if (!send_all(fd, frame.data(), frame.size(), MSG_MORE)) return false;
    if (!send_all(fd, ticket.data, ticket.length, MSG_MORE)) return false;
    // The two payload bytes are the status code 1000, 0x03e8.
    const char close_frame[] = {char(0x88), 2, char(0x03), char(0xe8)};  // normal closure
    if (!send_all(fd, close_frame, sizeof close_frame)) return false;
    // Wait (bounded by the socket timeout) for the page's closing frame, so the message is not cut off.
    char buffer[256];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    // Zero means the page closed its end; an error or a timeout counts as a failed transfer, and
    // the caller then gives the ticket back.
    return n == 0;
}

std::string cors_headers(const std::string& origin) {
    return fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\nCache-Control: no-store\r\n"
                       "Connection: close\r\n", origin);
}

// Sends a short refusal from the accepting thread: one try, never waiting for the peer.
void refuse_now(int fd, std::string_view status, const std::string& cors) {
    auto head = fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\n\r\n", status, cors);
    (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace

// Runs on the acceptor thread, so nothing here may wait for the peer. The descriptor is either
// closed by refuse_now or handed to a connection entry.
void SideChannel::answer(int fd, const std::string& request) {
    auto cors = cors_headers(m_origin);
    std::string_view line(request);
    line = line.substr(0, line.find("\r\n"));
    if (!line.starts_with("GET /") || !line.ends_with(" HTTP/1.1")) return refuse_now(fd, "400 Bad Request", cors);
    // Only the app origin's pages send this Origin; anything else never touches a ticket.
    if (header_value(request, "origin") != m_origin) return refuse_now(fd, "403 Forbidden", cors);
    // Cuts off the 5 characters of "GET /" and the 9 of " HTTP/1.1": of the 17 in "GET /abc
    // HTTP/1.1", 3 remain, "abc". An empty token matches no ticket.
    std::string token(line.substr(5, line.size() - 5 - 9));
    Ticket ticket;
    if (!take(token, ticket)) return refuse_now(fd, "404 Not Found", cors);
    // Finished transfers are cleared away before counting, so they do not use up places. The join
    // is short, since setting `done` is the last thing the thread does.
    std::erase_if(m_connections, [](Connection& c) {
        if (!c.done->load()) return false;
        c.thread.join();
        close(c.fd);
        return true;
    });
    if (m_connections.size() >= kMaxConnections) {
        give_back(std::move(token), std::move(ticket));
        return refuse_now(fd, "503 Service Unavailable", cors);
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        // The token and the ticket are copied, not moved, so that the handler below still has them
        // to give back when no thread can be started.
        std::thread thread([this, fd, done, request, token, ticket]() mutable {
            if (!transfer(fd, request, ticket)) give_back(std::move(token), std::move(ticket));
            // Tells the peer that nothing more comes, but leaves the close to whoever joins the
            // thread.
            shutdown(fd, SHUT_WR);
            done->store(true);
        });
        m_connections.push_back({fd, done, std::move(thread)});
    } catch (const std::system_error&) {
        give_back(std::move(token), std::move(ticket));
        refuse_now(fd, "503 Service Unavailable", cors);
    }
}

bool SideChannel::transfer(int fd, const std::string& request, const Ticket& ticket) {
    // The send and receive timeouts below bound blocking calls, so the socket must be in blocking
    // mode. A peer that stalls for 10 seconds makes the call fail, and with it the transfer.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Headers and body leave together, without waiting for delayed acknowledgements.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    TicketView part{ticket.bytes->data() + ticket.offset, ticket.length};
    // The presence of this header decides the form: a WebSocket message with it, a plain HTTP body
    // without it.
    if (auto key = header_value(request, "sec-websocket-key")) return send_websocket(fd, *key, part);
    auto head = fmt::format("HTTP/1.1 200 OK\r\n{}Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                            cors_headers(m_origin), ticket.length);
    return send_all(fd, head.data(), head.size(), MSG_MORE) && send_all(fd, part.data, part.length);
}

}  // namespace ombrix::framework
