#pragma once
// The real program with the transport page (pages/), the loopback server of logs it takes, and what a
// flood that ended by itself must show: shared by the tests of this folder.

#include <lzma.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent_window/support.hpp"
#include "tests/shell/program.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::shell_test {
bool request_close(const std::string& window_id);
}

namespace ombrix::transport_test {

using namespace shell_test;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

inline constexpr std::uint64_t kMiB = 1u << 20;
inline constexpr std::uint64_t kGiB = 1u << 30;
// The host's peak memory may not reach this, whatever the log's size.
inline constexpr std::uint64_t kMemoryLimit = 600 * 1000 * 1000;

// Byte `p` of a pattern log: the magic, then bytes that no shifted or repeated frame reproduces.
inline std::uint8_t pattern_byte(std::uint64_t p) {
    static constexpr char kMagic[] = "WPILOG";
    return p < 6 ? std::uint8_t(kMagic[p]) : std::uint8_t((p * 7 + (p >> 13)) & 255);
}

inline void fill_pattern(std::uint64_t from, std::vector<char>& block) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char(pattern_byte(from + i));
}

// The .xz form of `size` log bytes (the pattern, or zeros after the magic), made a block at a time.
inline std::string xz_of(std::uint64_t size, bool zeros) {
    lzma_stream stream = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_easy_encoder(&stream, 1, LZMA_CHECK_CRC64), LZMA_OK);
    std::string out;
    std::vector<char> block(kMiB), buffer(kMiB);
    for (std::uint64_t at = 0;; at += block.size()) {
        lzma_action action = LZMA_RUN;
        if (at < size) {
            block.resize(std::min<std::uint64_t>(kMiB, size - at));
            if (zeros) {
                std::fill(block.begin(), block.end(), 0);
                for (std::uint64_t p = at; p < 6 && p < at + block.size(); ++p) block[p - at] = char(pattern_byte(p));
            } else {
                fill_pattern(at, block);
            }
            stream.next_in = reinterpret_cast<const std::uint8_t*>(block.data());
            stream.avail_in = block.size();
        } else {
            stream.avail_in = 0;
            action = LZMA_FINISH;
        }
        lzma_ret code = LZMA_OK;
        do {
            stream.next_out = reinterpret_cast<std::uint8_t*>(buffer.data());
            stream.avail_out = buffer.size();
            code = lzma_code(&stream, action);
            out.append(buffer.data(), buffer.size() - stream.avail_out);
        } while (code == LZMA_OK && (stream.avail_in > 0 || (action == LZMA_FINISH && stream.avail_out == 0)));
        if (action == LZMA_FINISH) {
            EXPECT_EQ(code, LZMA_STREAM_END);
            break;
        }
    }
    lzma_end(&stream);
    return out;
}

// A loopback server of logs: "/plain" (the pattern, 1 GiB, with its length), "/endless" (the pattern
// until the client goes, at most 16 GiB and ten minutes), "/paced" (60,000,000 bytes of the pattern at
// 4 MB/s, with its length) and the prepared bodies by path; and "/away.html", an outside page that goes
// back after half a second. It notes, for every log's connection, when the client closed it.
class LogServer {
public:
    explicit LogServer(std::map<std::string, std::string> bodies)
        : m_bodies(std::move(bodies)),
          m_server([this](const testing::HttpRequestSeen& request, testing::HttpServer& server, int fd) {
              serve(request.target, server, fd);
          }, testing::HttpServer::Connections::Concurrent) {}

    std::string url(std::string_view path) const { return m_server.url(path); }

    struct Seen {
        std::string target;
        std::uint64_t sent = 0;
        std::optional<Clock::time_point> closed;  // when the client was seen to close
    };
    std::vector<Seen> connections() const {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    // Waits until every connection so far was closed by the client, at most until the deadline.
    bool all_closed_by(Clock::time_point deadline) const {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                bool all = true;
                for (const auto& seen : m_seen) all = all && seen.closed && *seen.closed <= deadline;
                if (all) return true;
            }
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    void serve(const std::string& target, testing::HttpServer& server, int fd) {
        if (target == "/away.html") {
            testing::HttpServer::send_all(
                fd, testing::HttpServer::response(200, "OK",
                                                  "<!doctype html><title>away</title><script>"
                                                  "setTimeout(() => history.back(), 500);</script>",
                                                  "Content-Type: text/html\r\n"));
            return;
        }
        std::size_t index;
        {
            std::lock_guard lock(m_mutex);
            index = m_seen.size();
            m_seen.push_back({target});
        }
        auto note_sent = [&](std::uint64_t n) {
            std::lock_guard lock(m_mutex);
            m_seen[index].sent += n;
        };
        auto note_closed = [&] {
            std::lock_guard lock(m_mutex);
            m_seen[index].closed = Clock::now();
        };
        const bool endless = target == "/endless", paced = target == "/paced";
        if (target == "/plain" || endless || paced) {
            const std::uint64_t size = endless ? 16 * kGiB : paced ? 60000000 : kGiB;
            const auto started = Clock::now();
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n";
            if (!endless) head += "Content-Length: " + std::to_string(size) + "\r\n";
            testing::HttpServer::send_all(fd, head + "\r\n");
            const auto give_up = Clock::now() + std::chrono::minutes(10);
            const std::size_t block_size = paced ? 64 * 1024 : 256 * 1024;
            std::vector<char> block;
            for (std::uint64_t at = 0; at < size && !server.stopping() && Clock::now() < give_up; at += block.size()) {
                block.resize(std::min<std::uint64_t>(block_size, size - at));
                // 4 MB/s: four bytes a microsecond.
                if (paced) std::this_thread::sleep_until(started + std::chrono::microseconds(at / 4));
                fill_pattern(at, block);
                if (!send_until_closed(fd, std::string_view(block.data(), block.size()), server)) {
                    note_closed();
                    return;
                }
                note_sent(block.size());
            }
        } else if (auto it = m_bodies.find(target); it != m_bodies.end()) {
            testing::HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                                                  "\r\nConnection: close\r\n\r\n");
            if (!send_until_closed(fd, it->second, server)) {
                note_closed();
                return;
            }
            note_sent(it->second.size());
        }
        // The whole body is out: the client closes once it has read it (bounded by two minutes).
        for (int round = 0; round < 1200 && !server.stopping(); ++round) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char scratch[256];
            if (::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) continue;
            break;
        }
        note_closed();
    }

    // Sends everything unless the client closes the connection; a client that stops reading holds
    // the send, which is what it should feel like to the server.
    static bool send_until_closed(int fd, std::string_view data, testing::HttpServer& server) {
        while (!data.empty() && !server.stopping()) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) return false;
            auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
            data.remove_prefix(std::size_t(n));
        }
        return data.empty();
    }

    std::map<std::string, std::string> m_bodies;
    mutable std::mutex m_mutex;
    std::vector<Seen> m_seen;
    // Last: its threads use what is above until it has ended.
    testing::HttpServer m_server;
};

// The program's peak resident memory so far, in bytes (VmHWM of its status).
inline std::uint64_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

// The program with the transport page, started in a sandbox of its own, and its main window's page
// reached through the window's agent socket.
class TransportProgram {
public:
    TransportProgram() : m_program(command()) {
        std::optional<fs::path> socket;
        wait_until([&] {
            auto sockets = agent_sockets(m_sandbox.path("runtime"));
            if (!sockets.empty()) socket = sockets.back();
            return socket.has_value();
        });
        if (socket) m_client.emplace(*socket);
    }

    bool ready() const { return m_client && m_client->connect_error() == 0; }
    pid_t pid() const { return m_program.pid(); }
    Running& program() { return m_program; }

    // Has the page flood with the arguments; answers what it saw, or null when no answer came in time.
    json flood(json args, std::chrono::minutes limit = std::chrono::minutes(10)) {
        json request = {{"jsonrpc", "2.0"},
                        {"id", m_next++},
                        {"method", "call"},
                        {"params", {{"name", "settings_update"}, {"args", {{"command", "flood"}, {"args", std::move(args)}}}}}};
        m_client->write(request.dump() + "\n");
        auto answer = json::parse(m_client->read_line(limit), nullptr, false);
        if (!answer.is_object() || !answer.contains("result")) return nullptr;
        return answer["result"];
    }

private:
    process::Command command() const {
        auto command = m_sandbox.command({}, m_sandbox.path("work"));
        command.program = OMBRIX_TRANSPORT_PROBE;
        fs::create_directories(m_sandbox.path("tmp"));
        command.environment.set("TMPDIR", m_sandbox.path("tmp"));
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            command.environment.unset(name);
        return command;
    }

    Sandbox m_sandbox;
    Running m_program;
    std::optional<agent::window::testing::RawClient> m_client;
    int m_next = 1;
};

// What a flood that ended by itself shows: its final frame, the bytes and whether each was right.
inline void expect_whole(const json& seen, std::uint64_t log_size, std::uint64_t wire_size) {
    ASSERT_TRUE(seen.is_object()) << seen;
    EXPECT_EQ(seen["error"], nullptr) << seen;
    EXPECT_EQ(seen["last"], 1) << seen;
    EXPECT_EQ(seen["bytes"], log_size) << seen;
    EXPECT_EQ(seen["received"], wire_size) << seen;
    EXPECT_EQ(seen["bad"], 0) << seen;
}

}  // namespace ombrix::transport_test
