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

#include <fmt/format.h>
#include <glib.h>

#include "base/os_error.hpp"

namespace ombrix::framework {

Result<std::string> random_token() {
    unsigned char bytes[32];
    std::size_t got = 0;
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
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 || listen(fd, 64) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        auto text = last_os_text();
        close(fd);
        return fail(text);
    }
    auto channel = std::unique_ptr<SideChannel>(new SideChannel(fd, ntohs(address.sin_port), std::move(allowed_origin)));
    if (pipe2(channel->m_wake, O_CLOEXEC) < 0) return fail(last_os_text());
    channel->m_acceptor = std::jthread([raw = channel.get()] { raw->accept_loop(); });
    return channel;
}

SideChannel::SideChannel(int listener, std::uint16_t port, std::string origin)
    : m_listener(listener), m_port(port), m_origin(std::move(origin)) {}

SideChannel::~SideChannel() {
    if (m_wake[1] >= 0) {
        char c = 0;
        (void)!write(m_wake[1], &c, 1);
    }
    if (m_acceptor.joinable()) m_acceptor.join();
    {
        std::lock_guard lock(m_mutex);
        m_tickets.clear();
    }
    // Connections end by themselves within their socket timeouts; joining them here keeps every
    // thread inside the lifetime of the application.
    m_connections.clear();
    close(m_listener);
    for (int fd : m_wake)
        if (fd >= 0) close(fd);
}

Result<nlohmann::json> SideChannel::issue(std::shared_ptr<const Bytes> shared, std::size_t parts) {
    std::size_t size = shared->size();
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(1, size));
    auto expires = std::chrono::steady_clock::now() + kTicketLifetime;
    nlohmann::json list = nlohmann::json::array();
    std::vector<std::pair<std::string, Ticket>> tickets;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < parts; ++i) {
        std::size_t length = size / parts + (i < size % parts ? 1 : 0);
        auto token = TRY(random_token());
        list.push_back({{"ticket", token}, {"offset", offset}, {"length", length}});
        tickets.emplace_back(std::move(token), Ticket{shared, offset, length, expires});
        offset += length;
    }
    std::lock_guard lock(m_mutex);
    auto now = std::chrono::steady_clock::now();
    std::erase_if(m_tickets, [&](const auto& entry) { return entry.second.expires < now; });
    for (auto& [token, ticket] : tickets) m_tickets.emplace(std::move(token), std::move(ticket));
    return nlohmann::json{{"port", m_port}, {"size", size}, {"parts", std::move(list)}};
}

std::size_t SideChannel::pending() const {
    std::lock_guard lock(m_mutex);
    return m_tickets.size();
}

bool SideChannel::take(const std::string& token, Ticket& out) {
    std::lock_guard lock(m_mutex);
    auto it = m_tickets.find(token);
    if (it == m_tickets.end()) return false;
    bool fresh = it->second.expires >= std::chrono::steady_clock::now();
    out = std::move(it->second);
    m_tickets.erase(it);
    return fresh;
}

void SideChannel::accept_loop() {
    while (true) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::erase_if(m_connections, [](const Connection& c) { return c.done->load(); });
        // Tickets are fetched a few at a time; a flood of idle connections gets no threads.
        if (m_connections.size() >= kMaxConnections) {
            close(fd);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_connections.push_back({done, std::jthread([this, fd, done] {
                                     serve(fd);
                                     done->store(true);
                                 })});
    }
}

namespace {

bool send_all(int fd, const void* data, std::size_t size, int flags = 0) {
    auto* at = static_cast<const char*>(data);
    while (size > 0) {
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
        if (end == std::string::npos || end == start) break;
        std::string_view header(request.data() + start, end - start);
        auto colon = header.find(':');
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
    const std::uint8_t* data;
    std::size_t length;
};

void send_websocket(int fd, const std::string& key, TicketView ticket) {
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
    if (!send_all(fd, frame.data(), frame.size(), MSG_MORE)) return;
    if (!send_all(fd, ticket.data, ticket.length, MSG_MORE)) return;
    const char close_frame[] = {char(0x88), 2, char(0x03), char(0xe8)};  // normal closure
    if (!send_all(fd, close_frame, sizeof close_frame)) return;
    // Wait (bounded by the socket timeout) for the page's closing frame, so the message is not cut off.
    char buffer[256];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

}  // namespace

void SideChannel::serve(int fd) {
    // Headers and body leave together, without waiting for delayed acknowledgements.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, std::size_t(n));
    }
    auto cors = fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\nCache-Control: no-store\r\n"
                            "Connection: close\r\n", m_origin);
    auto refuse = [&](std::string_view status) {
        auto head = fmt::format("HTTP/1.1 {}\r\n{}Content-Length: 0\r\n\r\n", status, cors);
        send_all(fd, head.data(), head.size());
    };
    std::string_view line(request);
    line = line.substr(0, line.find("\r\n"));
    if (!line.starts_with("GET /") || !line.ends_with(" HTTP/1.1")) {
        refuse("400 Bad Request");
    } else if (header_value(request, "origin") != m_origin) {
        // Only the app origin's pages send this Origin; anything else never touches a ticket.
        refuse("403 Forbidden");
    } else if (auto key = header_value(request, "sec-websocket-key")) {
        Ticket ticket;
        if (!take(std::string(line.substr(5, line.size() - 5 - 9)), ticket)) {
            refuse("404 Not Found");
        } else {
            send_websocket(fd, *key, {ticket.bytes->data() + ticket.offset, ticket.length});
        }
    } else {
        Ticket ticket;
        if (take(std::string(line.substr(5, line.size() - 5 - 9)), ticket)) {
            auto head = fmt::format("HTTP/1.1 200 OK\r\n{}Content-Type: application/octet-stream\r\n"
                                    "Content-Length: {}\r\n\r\n", cors, ticket.length);
            if (send_all(fd, head.data(), head.size(), MSG_MORE))
                send_all(fd, ticket.bytes->data() + ticket.offset, ticket.length);
        } else {
            refuse("404 Not Found");
        }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace ombrix::framework
