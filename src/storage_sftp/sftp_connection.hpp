#pragma once
// One SSH connection with one SFTP session on a channel of it. All of the connection's SSH calls run
// on one thread that the connection owns: it connects, logs in, starts SFTP, then writes the queued
// requests, reads the replies, hands each reply to the request with its id and sends the keep-alives.
// Requests may be sent from any thread; their callbacks run on the connection's thread.

#include "base/result.hpp"
#include "src/storage_sftp/sftp_protocol.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ombrix::storage_sftp {

struct ConnectRequest {
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    // Asked about the server's host key (algorithm name, Base64 of the key) before any credential is
    // sent; an error text refuses the key.
    std::function<Status(const std::string& algorithm, const std::string& key)> check_host_key;
    std::chrono::milliseconds connect_deadline{10'000};
    // Bounds the login and the start of SFTP, so that a server that stops answering there cannot hold
    // every other storage command that waits for the registry.
    std::chrono::milliseconds login_deadline{20'000};
    std::chrono::milliseconds keepalive_interval{15'000};
    int keepalive_limit = 3;
};

class SftpConnection {
public:
    using ReplyCallback = std::move_only_function<void(SftpResult<SftpReply>)>;
    using ConnectCallback = std::move_only_function<void(Result<std::unique_ptr<SftpConnection>>)>;

    // Starts the connection's thread. `done` runs once, on that thread, with the connection ready
    // for requests or with the text of the failure (nothing stays open then).
    static void connect(ConnectRequest request, ConnectCallback done);

    SftpConnection(const SftpConnection&) = delete;
    SftpConnection& operator=(const SftpConnection&) = delete;
    // Ends the connection and joins its thread; requests still waiting fail.
    ~SftpConnection();

    // Sends one request (type and the fields after the request id); `on_reply` runs once.
    void send(uint8_t type, std::string body, ReplyCallback on_reply);
    // True once the SSH connection has ended for any reason.
    bool closed() const;
    // The extensions of the server's version reply, name to data.
    const std::map<std::string, std::string>& extensions() const;

    struct Core;

private:
    explicit SftpConnection(std::shared_ptr<Core> core);
    std::shared_ptr<Core> m_core;
};

}  // namespace ombrix::storage_sftp
