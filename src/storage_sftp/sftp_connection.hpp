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
#include <vector>

#include <sys/socket.h>

namespace ombrix::storage_sftp {

// One address of a server, with its port, as the system resolver gives it.
struct HostAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};
using HostAddresses = std::vector<HostAddress>;
// A name lookup: starts resolving a host and port and calls `done` once, on any thread, with the
// addresses in the resolver's order or the resolver's text. It may never call `done` at all.
using LookupDone = std::move_only_function<void(Result<HostAddresses>)>;
using HostResolver = std::function<void(const std::string& host, uint16_t port, LookupDone done)>;
// The system resolver, asynchronous: nothing of ours waits on it. A lookup that never ends keeps its
// small request until the process ends.
HostResolver system_resolver();

struct ConnectRequest {
    std::string host;
    uint16_t port = 0;
    // The server's addresses, looked up before the connect, tried in this order.
    HostAddresses addresses;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    // Asked about the server's host key (algorithm name, Base64 of the key) before any credential is
    // sent; an error text refuses the key.
    std::function<Status(const std::string& algorithm, const std::string& key)> check_host_key;
    // From the start of the TCP connect to the end of the first key exchange.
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
