#pragma once
// The loopback side channel for large raw answers. Custom-scheme answers reach the page in small
// chunks, which makes big files slow; this server, bound to 127.0.0.1 only, hands bytes out against
// single-use, unguessable tickets. A ticket is issued only inside an answer to the app's own page, is
// worth one transfer, and expires when unused for long. Answers carry CORS headers for the app origin alone.
// Every local user can reach the port: connections that hold no ticket get no thread, only a short
// time for their request head, and give way to newer ones; when a transfer is refused anyway, the
// page takes the ticket's part through the app's own scheme (redeem).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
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

// Whom a side-channel ticket is for: the channels and answers of one page of a web view (`view`, 0 for
// nobody in particular), and the channel among them (0 for an answer).
struct TicketOwner {
    std::uint64_t view = 0;
    std::uint32_t channel = 0;
};

class SideChannel {
public:
    static Result<std::unique_ptr<SideChannel>> create(std::string allowed_origin);
    ~SideChannel();

    std::uint16_t port() const { return m_port; }
    using Owner = TicketOwner;
    // Issues tickets for `bytes` split into `parts` transfers and answers what the page needs to fetch
    // them: {port, size, parts: [{ticket, offset, length}]}.
    Result<nlohmann::json> issue(std::shared_ptr<const Bytes> bytes, std::size_t parts, Owner owner = {});
    // The tickets of a channel that ended (`channel`), or of every channel and answer of a page that is
    // gone (none), are worth nothing from now on, and the bytes they held are let go of.
    void revoke(std::uint64_t view, std::optional<std::uint32_t> channel = std::nullopt);
    // How many tickets wait for their transfer.
    std::size_t pending() const;

    // The part a ticket stands for.
    struct Part {
        std::shared_ptr<const Bytes> bytes;
        std::size_t offset = 0, length = 0;
    };
    // The plain route: a page whose transfer was refused asks for the ticket's part through the app's
    // own scheme. The ticket is used up; an unknown, used or expired one gives nothing.
    std::optional<Part> redeem(const std::string& ticket);

    // A ticket lasts while the page may still be behind on the message that carries it: twice the
    // time a channel waits for a page that takes nothing (ChannelFlow::kTakeLimit). A page that comes
    // later finds its part gone and ends the stream with an error; it never loses it silently.
    static constexpr std::chrono::minutes kTicketLifetime{10};
    // Transfers sent at the same time; each holds a valid ticket.
    static constexpr std::size_t kMaxConnections = 128;
    // Connections still sending their request head; when a new one comes and all are taken, the one
    // that has waited longest is closed. The page sends its whole head at once.
    static constexpr std::size_t kMaxWaiting = 64;
    // The whole request head must arrive within this time and size.
    static constexpr std::chrono::milliseconds kHeadLimit{2000};
    static constexpr std::size_t kMaxHead = 8192;

private:
    SideChannel(int listener, std::uint16_t port, std::string origin);
    struct Ticket {
        std::shared_ptr<const Bytes> bytes;
        std::size_t offset, length;
        std::chrono::steady_clock::time_point expires;
        Owner owner;
    };
    struct Waiting {
        int fd;
        std::string head;
        std::chrono::steady_clock::time_point deadline;
    };
    void accept_loop();
    // A whole request head has arrived: refuses it at once, or starts the ticket's transfer.
    void answer(int fd, const std::string& head);
    // Sends the ticket's part; answers whether the page took all of it.
    bool transfer(int fd, const std::string& head, const Ticket& ticket);
    bool take(const std::string& ticket, Ticket& out);
    // A transfer that failed leaves its ticket to the plain route.
    void give_back(std::string ticket, Ticket value);

    int m_listener;
    int m_wake[2] = {-1, -1};
    std::uint16_t m_port;
    std::string m_origin;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Ticket> m_tickets;
    struct Connection {
        int fd;  // closed once the thread has ended
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    std::vector<Connection> m_connections;  // touched by the acceptor thread, then by the destructor
    std::thread m_acceptor;
};

}  // namespace ombrix::framework
