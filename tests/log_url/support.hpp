#pragma once
// Runs start_log_url against loopback servers and reads the frames the download sends.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "framework/testing.hpp"
#include "src/log_url/log_url.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::log_url_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

struct Frame {
    int type = -1;  // 0 data, 1 done, 2 error
    std::uint64_t received = 0;
    Bytes payload;
    std::string text() const { return std::string(payload.begin(), payload.end()); }
};

inline Frame parse_frame(const Bytes& bytes) {
    Frame frame;
    if (bytes.size() < 9) return frame;
    frame.type = bytes[0];
    for (int i = 0; i < 8; ++i) frame.received |= std::uint64_t(bytes[1 + i]) << (8 * i);
    frame.payload.assign(bytes.begin() + 9, bytes.end());
    return frame;
}

// A runtime of one worker thread, an engine and a registry, as the program has them.
class LogUrlFixture {
public:
    LogUrlFixture() : m_guard(asio::make_work_guard(io)), m_worker([this] { io.run(); }) {}
    ~LogUrlFixture() {
        m_guard.reset();
        io.stop();
        m_worker.join();
    }

    log_url::LogUrlHost host() {
        return {.engine = &engine, .downloads = &downloads, .executor = io.get_executor(), .version = "1.2.3-beta.1"};
    }

    // Starts a download of `url` from the window and waits at most 20 s for the answer.
    std::expected<log_url::LogUrlStart, log_url::LogUrlError> start(std::string url, log_url::LogUrlHost with,
                                                                    std::string label = "main") {
        auto future = asio::co_spawn(
            io, log_url::start_log_url(std::move(with), std::move(label), std::move(url), framework::ChannelSender(channels, 7)),
            asio::use_future);
        if (future.wait_for(ombrix::testing::kWorkLimit) != std::future_status::ready) throw std::runtime_error("start_log_url did not answer");
        return future.get();
    }
    std::expected<log_url::LogUrlStart, log_url::LogUrlError> start(std::string url) { return start(std::move(url), host()); }

    std::vector<Frame> frames() const {
        std::vector<Frame> out;
        for (auto& [id, message] : channels->messages())
            if (auto* bytes = std::get_if<framework::Bytes>(&message)) out.push_back(parse_frame(*bytes));
        return out;
    }

    // Takes what the page is given, as a page that keeps up does, until a done or error frame (within the
    // bound on work). Answers every frame so far.
    std::vector<Frame> take_until_done() const {
        std::vector<Frame> all;
        ombrix::testing::eventually(
            [&] {
                channels->take_all(7);
                all = frames();
                return !all.empty() && all.back().type != 0;
            },
            ombrix::testing::kWorkLimit, 1ms);
        return all;
    }

    // Waits, within the bound on work, for a done or error frame; answers every frame so far.
    std::vector<Frame> frames_until_final() const {
        ombrix::testing::eventually([&] {
            auto all = frames();
            return !all.empty() && all.back().type != 0;
        });
        return frames();
    }

    // Waits, within the bound on work, for the registry to let go of every download.
    bool downloads_end() const {
        return ombrix::testing::eventually([&] { return downloads.size() == 0; });
    }

    static Bytes payloads(const std::vector<Frame>& frames) {
        Bytes all;
        for (const auto& frame : frames)
            if (frame.type == 0) all.insert(all.end(), frame.payload.begin(), frame.payload.end());
        return all;
    }

    asio::io_context io;
    http::Engine engine;
    log_url::ActiveUrlDownloads downloads;
    std::shared_ptr<framework::testing::FakeChannels> channels = std::make_shared<framework::testing::FakeChannels>();

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_worker;
};

// Writes a whole answer: a status line, headers and body with its Content-Length. The connection stays
// open for the next request.
inline std::string answer(int status, std::string_view headers, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += headers;
    out += "\r\n";
    out += body;
    return out;
}

// Sends `body` in pieces of `piece` bytes with a short pause between them, so that the client
// receives them as separate chunks.
inline bool send_in_pieces(int fd, std::string_view body, std::size_t piece) {
    while (!body.empty()) {
        auto n = std::min(piece, body.size());
        if (!testing::HttpServer::send_all(fd, body.substr(0, n))) return false;
        body.remove_prefix(n);
        std::this_thread::sleep_for(15ms);
    }
    return true;
}

}  // namespace ombrix::log_url_test
