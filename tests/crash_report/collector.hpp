#pragma once
// A loopback HTTP collector for crash reports: accepts POSTs on 127.0.0.1 and keeps them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::test {

struct Request {
    std::string head;  // request line and headers
    std::string body;
};

class Collector {
public:
    explicit Collector(int status = 200) : m_status(status) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(m_fd, 8);
        socklen_t len = sizeof addr;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    ~Collector() {
        m_stop = true;
        m_thread.join();
        ::close(m_fd);
    }
    int port() const { return m_port; }

    // Waits (at most `timeout`) until `count` requests have arrived, and answers what has.
    std::vector<Request> wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
        return m_requests;
    }

private:
    void serve() {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            handle(client);
            ::close(client);
        }
    }

    void handle(int client) {
        std::string data;
        char buf[4096];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        size_t head_end = std::string::npos, length = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{client, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(client, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
                auto at = data.find("Content-Length: ");
                if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
            }
            if (head_end != std::string::npos && data.size() >= head_end + 4 + length) break;
        }
        if (head_end == std::string::npos) return;
        std::string reply = "HTTP/1.1 " + std::to_string(m_status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::write(client, reply.data(), reply.size());
        std::lock_guard lock(m_mutex);
        m_requests.push_back({data.substr(0, head_end), data.substr(head_end + 4, length)});
        m_arrived.notify_all();
    }

    int m_status;
    int m_fd = -1;
    int m_port = 0;
    std::atomic<bool> m_stop = false;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::vector<Request> m_requests;
};

}  // namespace ombrix::test
