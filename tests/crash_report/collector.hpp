#pragma once
// A loopback HTTP collector for crash reports: answers every POST on 127.0.0.1 with one status and
// keeps what arrived. It keeps each connection for the next request, as ordinary servers do, or ends
// it after the answer when asked to.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"

namespace ombrix::test {

struct Request {
    std::string head;  // request line and headers
    std::string body;
};

class Collector {
public:
    enum class Connection { Kept, Closed };

    explicit Collector(int status = 200, Connection connection = Connection::Kept)
        : m_server([this, status, connection](const testing::HttpRequestSeen& request, testing::HttpServer& server, int fd) {
              {
                  std::unique_lock lock(m_mutex);
                  m_requests.push_back({request.head, request.body});
                  m_arrived.notify_all();
                  // A held collector keeps the sender busy with this request until released.
                  m_released.wait_for(lock, std::chrono::seconds(10), [&] { return !m_holding; });
              }
              const bool closing = connection == Connection::Closed;
              testing::HttpServer::send_all(fd, testing::HttpServer::response(status, "X", "{}", closing ? "Connection: close\r\n" : ""));
              if (closing) server.close_after(fd);
          }) {}

    // While held, each request is kept unanswered (at most 10 s) until release().
    void hold() {
        std::lock_guard lock(m_mutex);
        m_holding = true;
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_holding = false;
        m_released.notify_all();
    }

    int port() const { return m_server.port(); }

    // Waits (at most `timeout`) until `count` requests have arrived, and answers what has.
    std::vector<Request> wait_for(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, timeout, [&] { return m_requests.size() >= count; });
        return m_requests;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::condition_variable m_released;
    bool m_holding = false;
    std::vector<Request> m_requests;
    // Last, so that its thread stops before the record it writes into goes.
    testing::HttpServer m_server;
};

}  // namespace ombrix::test
