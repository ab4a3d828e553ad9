#pragma once
// The loopback side channel for large raw answers. Custom-scheme answers reach the page in small
// chunks, which makes big files slow; this server, bound to 127.0.0.1 only, hands bytes out against
// single-use, unguessable tickets. A ticket is issued only inside an answer to the app's own page, is
// worth one transfer, and expires when unused. Answers carry CORS headers for the app origin alone.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/channel.hpp"

namespace ombrix::framework {

// 64 hexadecimal digits from the system's random source.
Result<std::string> random_token();

class SideChannel {
public:
    static Result<std::unique_ptr<SideChannel>> create(std::string allowed_origin);
    ~SideChannel();

    std::uint16_t port() const { return m_port; }
    // Issues tickets for `bytes` split into `parts` transfers and answers what the page needs to fetch
    // them: {port, size, parts: [{ticket, offset, length}]}.
    Result<nlohmann::json> issue(std::shared_ptr<const Bytes> bytes, std::size_t parts);
    // How many tickets wait for their transfer.
    std::size_t pending() const;

    static constexpr std::chrono::seconds kTicketLifetime{60};
    static constexpr std::size_t kMaxConnections = 128;

private:
    SideChannel(int listener, std::uint16_t port, std::string origin);
    struct Ticket {
        std::shared_ptr<const Bytes> bytes;
        std::size_t offset, length;
        std::chrono::steady_clock::time_point expires;
    };
    void accept_loop();
    void serve(int fd);
    bool take(const std::string& ticket, Ticket& out);

    int m_listener;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port;
    std::string m_origin;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Ticket> m_tickets;
    struct Connection {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::vector<Connection> m_connections;  // touched by the acceptor thread, then by the destructor
    std::jthread m_acceptor;
};

}  // namespace ombrix::framework
