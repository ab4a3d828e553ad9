#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. It keeps connections as ordinary
// servers do: after an answer the connection stays open and carries the client's next request, until
// the client closes it or asks for its end ("Connection: close"), or the handler ends it with
// close_after(), as a handler must when its body runs to the connection's end or stops short of its
// length. The handler writes the whole answer itself, so a test can stream a body slowly or stop in
// the middle. Requests are answered one after the other (a connection that waits for its next request
// holds up no other), or each connection on a thread of its own when asked. Every wait is bounded, and
// ends when the server stops.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/limits.hpp"

namespace ombrix::testing {

struct HttpRequestSeen {
    std::string head;  // the request line and headers as sent
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

class HttpServer {
public:
    // The handler answers on the connection through send_all; it returns when it is done.
    using Handler = std::function<void(const HttpRequestSeen&, HttpServer& server, int fd)>;

    enum class Connections { OneAtATime, Concurrent };

    explicit HttpServer(Handler handler, Connections connections = Connections::OneAtATime)
        : m_handler(std::move(handler)), m_concurrent(connections == Connections::Concurrent) {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~HttpServer() {
        m_stop = true;
        m_thread.join();
        for (auto& connection : m_connections) connection.join();
        ::close(m_listener);
    }

    std::uint16_t port() const { return m_port; }
    std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }
    bool stopping() const { return m_stop; }
    int requests() const { return m_requests; }
    // Connections accepted so far: fewer than requests() when clients kept theirs for the next one.
    int connections() const { return m_accepted; }

    // Ends the connection on `fd` once the handler that answers on it returns, instead of waiting for
    // the client's next request. Called from the handler.
    void close_after(int fd) {
        std::lock_guard lock(m_closing_mutex);
        m_closing.insert(fd);
    }

    static bool send_all(int fd, std::string_view data) {
        while (!data.empty()) {
            auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // A whole answer whose Content-Length frames the body; the connection stays open after it.
    static std::string response(int status, std::string_view reason, std::string_view body,
                                std::string_view extra_headers = "") {
        return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
    }

private:
    struct Connection {
        int fd = -1;
        // Bytes received after the request that was answered last: the start of the next one.
        std::string pending;
    };

    void serve() {
        // Connections between requests, when the answers are given one after the other.
        std::vector<Connection> open;
        while (!m_stop) {
            std::vector<pollfd> polled{{m_listener, POLLIN, 0}};
            bool buffered = false;
            for (const auto& connection : open) {
                polled.push_back({connection.fd, POLLIN, 0});
                buffered = buffered || !connection.pending.empty();
            }
            if (::poll(polled.data(), polled.size(), buffered ? 0 : 50) < 0) continue;
            std::vector<Connection> kept;
            for (std::size_t i = 0; i < open.size(); ++i) {
                const bool ready = polled[i + 1].revents != 0 || !open[i].pending.empty();
                if (!ready || answer(open[i])) kept.push_back(std::move(open[i]));
                else ::close(open[i].fd);
            }
            open.swap(kept);
            if (polled[0].revents & POLLIN) {
                int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    ++m_accepted;
                    if (m_concurrent) m_connections.emplace_back([this, fd] { serve_connection(fd); });
                    else open.push_back({fd, {}});
                }
            }
        }
        for (const auto& connection : open) ::close(connection.fd);
    }

    void serve_connection(int fd) {
        Connection connection{fd, {}};
        while (!m_stop && answer(connection)) {}
        ::close(fd);
    }

    // Reads one request and answers it; false when the connection is to end.
    bool answer(Connection& connection) {
        HttpRequestSeen request;
        if (!read_request(connection, request)) return false;
        ++m_requests;
        m_handler(request, *this, connection.fd);
        bool closing;
        {
            std::lock_guard lock(m_closing_mutex);
            closing = m_closing.erase(connection.fd) > 0;
        }
        // A client that asks for its connection's end gets it, as from any server.
        auto asked = request.headers.find("connection");
        std::string value = asked == request.headers.end() ? "" : asked->second;
        std::ranges::transform(value, value.begin(), [](unsigned char c) { return std::tolower(c); });
        return !closing && value.find("close") == std::string::npos;
    }

    // Reads the head and a body of Content-Length bytes, until the server stops or the bound for a
    // loaded machine passes. What follows the request stays for the next one.
    bool read_request(Connection& connection, HttpRequestSeen& request) const {
        std::string& data = connection.pending;
        char chunk[4096];
        std::size_t head_end = std::string::npos;
        std::size_t body_length = 0;
        for (auto deadline = std::chrono::steady_clock::now() + kWorkLimit;
             !m_stop && std::chrono::steady_clock::now() < deadline;) {
            if (head_end == std::string::npos) head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                if (request.head.empty()) {
                    request.head = data.substr(0, head_end);
                    parse_head(request.head, request, body_length);
                }
                if (data.size() >= head_end + 4 + body_length) {
                    request.body = data.substr(head_end + 4, body_length);
                    data.erase(0, head_end + 4 + body_length);
                    return true;
                }
            }
            pollfd p{connection.fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            auto n = ::recv(connection.fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            data.append(chunk, static_cast<std::size_t>(n));
        }
        return false;
    }

    static void parse_head(const std::string& head, HttpRequestSeen& request, std::size_t& body_length) {
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        auto space = first.find(' ');
        request.method = first.substr(0, space);
        request.target = first.substr(space + 1, first.rfind(' ') - space - 1);
        while (line_end != std::string::npos) {
            auto start = line_end + 2;
            line_end = head.find("\r\n", start);
            auto line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string name = line.substr(0, colon);
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto start_of_value = line.find_first_not_of(' ', colon + 1);
            auto value = start_of_value == std::string::npos ? std::string() : line.substr(start_of_value);
            request.headers[name] = value;
        }
        if (auto it = request.headers.find("content-length"); it != request.headers.end())
            body_length = std::stoul(it->second);
    }

    Handler m_handler;
    bool m_concurrent = false;
    // Only the serving thread adds to it; the destructor joins them after that thread has ended.
    std::vector<std::thread> m_connections;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_requests{0};
    std::atomic<int> m_accepted{0};
    std::mutex m_closing_mutex;
    std::set<int> m_closing;
    std::thread m_thread;
};

}  // namespace ombrix::testing
