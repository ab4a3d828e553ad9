#pragma once
// TLS in front of the shared loopback HTTP test server: accepts TLS connections on 127.0.0.1 with a
// certificate the test made, and relays each one, byte for byte and with the server's own pacing, to a
// plain connection to the HTTP server. Every wait is bounded; each connection is served on a thread of
// its own, so a silent client holds up no other.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace ombrix::updater_test {

class TlsFront {
public:
    TlsFront(const std::filesystem::path& certificate, const std::filesystem::path& key, std::uint16_t backend_port)
        : m_backend_port(backend_port) {
        // A client that refuses the certificate closes while the handshake still writes to it.
        std::signal(SIGPIPE, SIG_IGN);
        m_context = SSL_CTX_new(TLS_server_method());
        if (!m_context || SSL_CTX_use_certificate_chain_file(m_context, certificate.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_context, key.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the test certificate could not be loaded");
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        socklen_t length = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { accept_loop(); });
    }
    ~TlsFront() {
        m_stop = true;
        m_thread.join();
        std::vector<std::thread> connections;
        {
            std::lock_guard lock(m_mutex);
            connections.swap(m_connections);
        }
        for (auto& connection : connections) connection.join();
        ::close(m_listener);
        SSL_CTX_free(m_context);
    }
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const { return m_port; }
    // "https://127.0.0.1:<port>"
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
    // Connections whose TLS handshake failed, as when the client refused the certificate; waits up to
    // five seconds for at least `expected` of them.
    int failed_handshakes(int expected = 0) const {
        for (int i = 0; i < 100 && m_failed < expected; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return m_failed;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    }

    void accept_loop() {
        while (!m_stop) {
            pollfd p{m_listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(m_mutex);
            m_connections.emplace_back([this, fd] { relay(fd); });
        }
    }

    void relay(int client) {
        timeval limit{5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(m_context);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
            ++m_failed;
            SSL_free(ssl);
            ::close(client);
            return;
        }
        int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(m_backend_port);
        if (::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) pump(ssl, client, backend);
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(backend);
        ::close(client);
    }

    // Copies both ways until either side ends or the front stops.
    void pump(SSL* ssl, int client, int backend) {
        char buffer[16384];
        while (!m_stop) {
            pollfd fds[2] = {{client, POLLIN, 0}, {backend, POLLIN, 0}};
            if (SSL_pending(ssl) == 0 && ::poll(fds, 2, 50) <= 0) continue;
            if (SSL_pending(ssl) > 0 || (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0 || !send_all(backend, buffer, static_cast<std::size_t>(n))) return;
            }
            if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                auto n = ::recv(backend, buffer, sizeof buffer, 0);
                if (n <= 0) return;
                if (SSL_write(ssl, buffer, static_cast<int>(n)) <= 0) return;
            }
        }
    }

    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            auto n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    SSL_CTX* m_context = nullptr;
    std::uint16_t m_backend_port = 0;
    int m_listener = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_failed{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

}  // namespace ombrix::updater_test
