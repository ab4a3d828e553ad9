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

Result<nlohmann::json> SideChannel::issue(Bytes bytes, std::size_t parts) {
    auto shared = std::make_shared<const Bytes>(std::move(bytes));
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
        auto done = std::make_shared<std::atomic<bool>>(false);
        m_connections.push_back({done, std::jthread([this, fd, done] {
                                     serve(fd);
                                     done->store(true);
                                 })});
    }
}

namespace {

bool send_all(int fd, const void* data, std::size_t size) {
    auto* at = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

void SideChannel::serve(int fd) {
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
    Ticket ticket;
    if (line.starts_with("GET /") && line.ends_with(" HTTP/1.1")) {
        std::string token(line.substr(5, line.size() - 5 - 9));
        if (take(token, ticket)) {
            auto head = fmt::format("HTTP/1.1 200 OK\r\n{}Content-Type: application/octet-stream\r\n"
                                    "Content-Length: {}\r\n\r\n", cors, ticket.length);
            if (send_all(fd, head.data(), head.size()))
                send_all(fd, ticket.bytes->data() + ticket.offset, ticket.length);
        } else {
            refuse("404 Not Found");
        }
    } else {
        refuse("400 Bad Request");
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

}  // namespace ombrix::framework
