#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>

#include "tests/lib/support.hpp"
#include "tests/log_url/support.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::log_url_test {

namespace {

using testing::HttpRequestSeen;
using testing::HttpServer;
using test_support::log_like_bytes;
using test_support::xz_compress;

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes plain_log(std::size_t size) {
    Bytes log = log_like_bytes(size);
    std::memcpy(log.data(), "WPILOG", 6);
    return log;
}

class Download : public ::testing::Test, public LogUrlFixture {
protected:
    // Checks what every finished download shows: counts that never go down, one final frame last.
    static void expect_well_formed(const std::vector<Frame>& frames) {
        ASSERT_FALSE(frames.empty());
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            EXPECT_EQ(frames[i].type, 0) << i;
            EXPECT_LE(frames[i].received, frames[i + 1].received) << i;
        }
    }
};

}  // namespace

// From a server that keeps its connections for the next request, as ordinary servers do, and from one
// that ends each after its answer.
TEST_F(Download, StreamsPlainAndXzLogsWholeOrInPieces) {
    const Bytes log = plain_log(300 * 1024);
    const Bytes xz = xz_compress(log);
    for (bool closing : {false, true}) {
        SCOPED_TRACE(closing ? "connection closed after each answer" : "connection kept");
        HttpServer server([&](const HttpRequestSeen& request, HttpServer& self, int fd) {
            const Bytes& body = request.target.starts_with("/xz") ? xz : log;
            std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
            HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                                         (closing ? "Connection: close\r\n" : "") + "\r\n");
            if (request.target.ends_with("pieces")) send_in_pieces(fd, bytes, 4000);
            else HttpServer::send_all(fd, bytes);
            if (closing) self.close_after(fd);
        });
        for (const std::string path : {"/plain-whole", "/plain-pieces", "/xz-whole", "/xz-pieces"}) {
            SCOPED_TRACE(path);
            channels = std::make_shared<framework::testing::FakeChannels>();
            auto started = start(server.url(path));
            ASSERT_TRUE(started) << started.error().message;
            const std::size_t wire = path.starts_with("/xz") ? xz.size() : log.size();
            auto frames = frames_until_final();
            expect_well_formed(frames);
            EXPECT_EQ(frames.back().type, 1);
            EXPECT_EQ(frames.back().payload.size(), 0u);
            EXPECT_EQ(frames.back().received, wire);
            EXPECT_EQ(payloads(frames), log);
            if (path.starts_with("/plain")) {
                // Each data frame is one chunk as it arrived, counted when it arrived.
                std::uint64_t sum = 0;
                for (const auto& frame : frames) {
                    if (frame.type != 0) continue;
                    sum += frame.payload.size();
                    EXPECT_EQ(frame.received, sum);
                }
            }
            if (path.ends_with("pieces")) {
                EXPECT_GT(frames.size(), 5u);
            }
            EXPECT_TRUE(downloads_end());
        }
        // The kept connection carried every request after the first.
        EXPECT_EQ(server.connections(), closing ? 4 : 1);
    }
}

// Serves fixed bodies by path, each with a Content-Length unless the path says "chunked".
class BodyServer {
public:
    explicit BodyServer(std::map<std::string, Bytes> bodies)
        : m_bodies(std::move(bodies)), m_server([this](const HttpRequestSeen& request, HttpServer&, int fd) {
              const Bytes& body = m_bodies.at(request.target);
              std::string_view bytes(reinterpret_cast<const char*>(body.data()), body.size());
              HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
              send_in_pieces(fd, bytes, 16 * 1024);
          }) {}
    std::string url(std::string_view path) const { return m_server.url(path); }

private:
    std::map<std::string, Bytes> m_bodies;
    HttpServer m_server;
};

TEST_F(Download, ReportsXzBodiesThatDoNotDecodeAsTheyEnd) {
    const Bytes log = plain_log(200 * 1024);
    const Bytes xz = xz_compress(log);
    Bytes damaged = xz;
    damaged[8] ^= 0x55;  // inside the stream header, after the magic
    Bytes truncated(xz.begin(), xz.begin() + static_cast<std::ptrdiff_t>(xz.size() * 6 / 10));
    // The stream header and a part of the first block header: nothing decodes.
    Bytes truncated_early(xz.begin(), xz.begin() + 20);
    Bytes two_streams = xz;
    const Bytes second = xz_compress(plain_log(1000));
    two_streams.insert(two_streams.end(), second.begin(), second.end());
    BodyServer server({{"/damaged", damaged}, {"/truncated", truncated}, {"/truncated-early", truncated_early},
                       {"/two", two_streams}});

    struct Case {
        std::string path;
        std::size_t wire;
        int final_type;
        std::string final_text;
    };
    const Case cases[] = {
        {"/damaged", damaged.size(), 2, "Couldn't decompress it: lzma data error"},
        {"/truncated", truncated.size(), 1, ""},
        {"/truncated-early", truncated_early.size(), 2,
         "Couldn't decompress it: xz compressed stream is truncated or otherwise corrupt"},
        {"/two", two_streams.size(), 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        channels = std::make_shared<framework::testing::FakeChannels>();
        auto started = start(server.url(c.path));
        ASSERT_TRUE(started) << started.error().message;
        auto frames = frames_until_final();
        expect_well_formed(frames);
        EXPECT_EQ(frames.back().type, c.final_type);
        EXPECT_EQ(frames.back().text(), c.final_text);
        EXPECT_EQ(frames.back().received, c.wire);
        Bytes decoded = payloads(frames);
        if (c.path == "/two") {
            EXPECT_EQ(decoded, log);
        }
        if (c.path == "/truncated") {
            // What decodes is delivered: a part of the log from its start.
            EXPECT_GT(decoded.size(), 0u);
            EXPECT_LT(decoded.size(), log.size());
            EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), log.begin()));
        }
        if (c.path == "/damaged") {
            EXPECT_TRUE(decoded.empty());
        }
    }
}

TEST_F(Download, CutsWhatOneChunkDecodesToIntoFramesOfBoundedSize) {
    Bytes zeros(40u << 20, 0);
    std::memcpy(zeros.data(), "WPILOG", 6);
    const Bytes bomb = xz_compress(zeros, 9);
    ASSERT_LT(bomb.size(), 64u * 1024);
    BodyServer server({{"/bomb", bomb}});
    auto started = start(server.url("/bomb"));
    ASSERT_TRUE(started);
    auto frames = frames_until_final();
    EXPECT_EQ(frames.back().type, 1);
    std::size_t total = 0;
    for (const auto& frame : frames) {
        EXPECT_LE(frame.payload.size(), (4u << 20) + 64 * 1024);
        total += frame.payload.size();
    }
    EXPECT_EQ(total, zeros.size());
}

TEST_F(Download, EndsWithAnErrorWhenTheBodyStopsShortOrBreaks) {
    // Both connections end right after the last bytes shown.
    HttpServer server([](const HttpRequestSeen& request, HttpServer& server, int fd) {
        server.close_after(fd);
        if (request.target == "/short") {
            HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nWPILOG");
            std::this_thread::sleep_for(30ms);
            HttpServer::send_all(fd, std::string(594, 'x'));
        } else {
            HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                     "8\r\nWPILOG12\r\n");
            std::this_thread::sleep_for(30ms);
            HttpServer::send_all(fd, "zz\r\nnot a chunk\r\n");
        }
    });
    auto started = start(server.url("/short"));
    ASSERT_TRUE(started);
    EXPECT_EQ(started->content_length, 1000u);
    auto frames = frames_until_final();
    expect_well_formed(frames);
    EXPECT_EQ(frames.back().type, 2);
    EXPECT_EQ(frames.back().text(), "Download ended early (connection interrupted).");
    EXPECT_EQ(frames.back().received, 600u);

    channels = std::make_shared<framework::testing::FakeChannels>();
    auto broken = start(server.url("/broken"));
    ASSERT_TRUE(broken);
    frames = frames_until_final();
    EXPECT_EQ(frames.back().type, 2);
    EXPECT_EQ(frames.back().text(), "Download failed: error decoding response body");
    EXPECT_EQ(frames.back().received, 8u);
    EXPECT_TRUE(downloads_end());
}

// A server that sends a log's first bytes and then nothing until the client goes or the test ends. The
// body has no length, so the connection's end is the body's.
class StallingServer {
public:
    StallingServer()
        : m_server([this](const HttpRequestSeen& request, HttpServer& server, int fd) {
              server.close_after(fd);
              HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nWPILOG first");
              if (request.target == "/ends") return;
              // Waits for the client to close its end, within the bound on work.
              const auto end = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit;
              while (std::chrono::steady_clock::now() < end && !server.stopping()) {
                  pollfd p{fd, POLLIN, 0};
                  char byte;
                  if (::poll(&p, 1, 10) > 0 && ::recv(fd, &byte, 1, 0) <= 0) {
                      client_left = true;
                      return;
                  }
              }
          }, HttpServer::Connections::Concurrent) {}
    std::string url(std::string_view path) const { return m_server.url(path); }
    std::atomic<bool> client_left{false};

private:
    HttpServer m_server;
};

TEST_F(Download, ACancelStopsTheDownloadSilentlyUnlessItHasEnded) {
    StallingServer server;
    // During a stall: no further frame, the entry and the connection are let go.
    auto started = start(server.url("/stalls"));
    ASSERT_TRUE(started);
    ASSERT_TRUE(ombrix::testing::eventually([&] { return !frames().empty(); }));
    downloads.cancel_download(started->id);
    EXPECT_TRUE(downloads_end());
    EXPECT_TRUE(ombrix::testing::eventually([&] { return server.client_left.load(); }));
    auto frames_now = frames();
    ASSERT_EQ(frames_now.size(), 1u);
    EXPECT_EQ(frames_now[0].type, 0);
    EXPECT_EQ(text_of(frames_now[0].payload), "WPILOG first");
    // A second cancel of the same id, and one of an id never given, change nothing.
    downloads.cancel_download(started->id);
    downloads.cancel_download(999999);

    // After the end: the final frame is already out and stays the last.
    channels = std::make_shared<framework::testing::FakeChannels>();
    auto ended = start(server.url("/ends"));
    ASSERT_TRUE(ended);
    auto frames_after = frames_until_final();
    downloads.cancel_download(ended->id);
    EXPECT_EQ(frames_after.back().type, 1);
    EXPECT_EQ(frames().size(), frames_after.size());
}

TEST_F(Download, ACancelBeforeTheTaskRunsStillLetsTheFirstFrameOut) {
    StallingServer server;
    asio::io_context later;
    auto with = host();
    with.executor = later.get_executor();
    auto started = start(server.url("/stalls"), with);
    ASSERT_TRUE(started);
    downloads.cancel_download(started->id);
    later.run_for(5s);
    auto sent = frames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(sent[0].payload), "WPILOG first");
    EXPECT_EQ(downloads.size(), 0u);
}

TEST_F(Download, AClosedWindowEndsItsDownloadsAndNoOtherWindows) {
    StallingServer server;
    auto mine = start(server.url("/a"), host(), "window-2");
    ASSERT_TRUE(mine);
    auto other_channels = std::make_shared<framework::testing::FakeChannels>();
    std::swap(channels, other_channels);
    auto theirs = start(server.url("/b"), host(), "window-3");
    ASSERT_TRUE(theirs);
    downloads.cancel_window_downloads("window-2");
    EXPECT_FALSE(downloads.contains(mine->id));
    EXPECT_TRUE(downloads.contains(theirs->id));
    // The other window's page goes too: its next frame cannot be sent, which ends it as well.
    channels->close();
    downloads.cancel_download(theirs->id);
    EXPECT_TRUE(downloads_end());
}

TEST_F(Download, AWindowClosedBeforeTheChecksEndGetsNoDownload) {
    StallingServer server;
    auto with = host();
    with.window_open = [] { return false; };
    auto started = start(server.url("/a"), with);
    ASSERT_FALSE(started);
    EXPECT_EQ(downloads.size(), 0u);
}

TEST_F(Download, APageThatLeftBeforeItsAnswerEndsTheDownloadItStartedOrGetsNone) {
    StallingServer server;
    std::stop_source left;
    auto with = host();
    with.page_left = left.get_token();
    auto started = start(server.url("/stalls"), with);
    ASSERT_TRUE(started);
    ASSERT_TRUE(ombrix::testing::eventually([&] { return !frames().empty(); }));
    // The page never learnt the id: the host cancels the download as cancel_log_url would.
    left.request_stop();
    EXPECT_FALSE(downloads.contains(started->id));
    EXPECT_TRUE(downloads_end());
    EXPECT_TRUE(ombrix::testing::eventually([&] { return server.client_left.load(); }));
    EXPECT_EQ(frames().size(), 1u);

    // Gone before the checks ended: no download at all.
    EXPECT_FALSE(start(server.url("/stalls"), with));
    EXPECT_EQ(downloads.size(), 0u);
}

TEST_F(Download, AGonePageEndsTheDownloadAtItsNextFrame) {
    const Bytes log = plain_log(4u << 20);
    std::atomic<std::size_t> sent{0};
    HttpServer server([&](const HttpRequestSeen&, HttpServer& server, int fd) {
        HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(log.size()) + "\r\n\r\n");
        std::string_view bytes(reinterpret_cast<const char*>(log.data()), log.size());
        while (!bytes.empty() && !server.stopping()) {
            auto n = std::min<std::size_t>(8192, bytes.size());
            if (!HttpServer::send_all(fd, bytes.substr(0, n))) return;
            sent += n;
            bytes.remove_prefix(n);
            std::this_thread::sleep_for(5ms);
        }
    });
    auto started = start(server.url("/log"));
    ASSERT_TRUE(started);
    ASSERT_TRUE(ombrix::testing::eventually([&] { return frames().size() >= 3; }));
    channels->close();
    EXPECT_TRUE(downloads_end());
    const auto count = frames().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(frames().size(), count);
    EXPECT_LT(sent.load(), log.size());
}

// A server of a pattern log of `size` bytes (or without end, which only the connection's end ends),
// counting what it could send and noting when the client closed the connection.
class CountingServer {
public:
    explicit CountingServer(std::optional<std::size_t> size)
        : m_log(plain_log(size.value_or(1u << 20))), m_size(size),
          m_server([this](const HttpRequestSeen&, HttpServer& server, int fd) { serve(server, fd); },
                   HttpServer::Connections::Concurrent) {}
    std::string url(std::string_view path) const { return m_server.url(path); }
    const Bytes& log() const { return m_log; }
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> client_left{false};

private:
    void serve(HttpServer& server, int fd) {
        std::string head = "HTTP/1.1 200 OK\r\n";
        if (m_size) head += "Content-Length: " + std::to_string(*m_size) + "\r\n";
        else head += "Connection: close\r\n";
        if (!m_size) server.close_after(fd);
        HttpServer::send_all(fd, head + "\r\n");
        // Endless bodies repeat the log; each stops after a minute at the latest.
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        std::size_t at = 0;
        while (!server.stopping() && std::chrono::steady_clock::now() < give_up && (!m_size || at < *m_size)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) break;
            const std::size_t offset = at % m_log.size();
            const std::size_t n = std::min<std::size_t>(64 * 1024, m_log.size() - offset);
            auto written = ::send(fd, m_log.data() + offset, m_size ? std::min(n, *m_size - at) : n, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (written < 0 && errno == EAGAIN) continue;
            if (written <= 0) break;
            at += std::size_t(written);
            sent += std::size_t(written);
        }
        if (!m_size || at < *m_size) client_left = true;
    }

    Bytes m_log;
    std::optional<std::size_t> m_size;
    HttpServer m_server;
};

// Waits until `value` has not changed for half a second (at most 20 s); answers it.
std::size_t settled(const std::atomic<std::size_t>& value) {
    std::size_t last = value.load();
    for (int round = 0; round < 40; ++round) {
        std::this_thread::sleep_for(500ms);
        if (value.load() == last) return last;
        last = value.load();
    }
    return last;
}

TEST_F(Download, APageThatTakesNothingHoldsTheBodyBackAndGetsItWholeOnceItTakes) {
    constexpr std::size_t kCredit = 1u << 20;
    CountingServer server(64u << 20);
    channels = std::make_shared<framework::testing::FakeChannels>(kCredit);
    auto started = start(server.url("/log"));
    ASSERT_TRUE(started);
    // The page takes nothing: the download stops reading, and the server's sends stop with it, after
    // the credit, the HTTP layer's read-ahead and what the sockets buffer; far from the whole log.
    const std::size_t held = settled(server.sent);
    EXPECT_LT(held, 24u << 20);
    const std::size_t framed = frames().size();
    std::size_t in_frames = payloads(frames()).size();
    EXPECT_LE(in_frames, kCredit + 128 * 1024);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames().size(), framed);
    // As the page takes, the rest follows, in order and whole.
    std::vector<Frame> all = take_until_done();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().type, 1);
    Bytes whole = payloads(all);
    ASSERT_EQ(whole.size(), 64u << 20);
    for (std::size_t at = 0; at < whole.size(); at += server.log().size())
        ASSERT_TRUE(std::equal(server.log().begin(), server.log().end(), whole.begin() + std::ptrdiff_t(at))) << at;
    EXPECT_TRUE(downloads_end());
}

TEST_F(Download, ACancelOrAGonePageWhileThePageIsBehindEndsTheDownloadAndItsConnectionAtOnce) {
    for (bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancel" : "page gone");
        CountingServer server(std::nullopt);
        channels = std::make_shared<framework::testing::FakeChannels>(1u << 20);
        auto started = start(server.url("/endless"));
        ASSERT_TRUE(started);
        settled(server.sent);
        const auto framed = frames().size();
        if (cancel) downloads.cancel_download(started->id);
        else channels->close();
        EXPECT_TRUE(downloads_end());
        EXPECT_TRUE(ombrix::testing::eventually([&] { return server.client_left.load(); }));
        // Nothing more was sent to the page: not even the frame of a chunk read before the end.
        EXPECT_EQ(frames().size(), framed);
    }
}

TEST_F(Download, AnXzBombDecodesOnlyAsFastAsThePageTakes) {
    Bytes zeros(256u << 20, 0);
    std::memcpy(zeros.data(), "WPILOG", 6);
    const Bytes bomb = xz_compress(zeros, 0);
    zeros = {};
    BodyServer server({{"/bomb", bomb}});
    channels = std::make_shared<framework::testing::FakeChannels>(1u << 20);
    auto started = start(server.url("/bomb"));
    ASSERT_TRUE(started);
    // The whole body arrives, but only a frame's worth beyond the credit is decoded while the page
    // takes nothing.
    std::this_thread::sleep_for(1s);
    auto held = frames();
    std::size_t decoded = payloads(held).size();
    EXPECT_LE(decoded, (1u << 20) + (4u << 20) + 64 * 1024);
    std::vector<Frame> all = take_until_done();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back().type, 1);
    EXPECT_EQ(all.back().received, bomb.size());
    std::size_t total = 0;
    bool zero = true;
    for (const auto& frame : all) {
        EXPECT_LE(frame.payload.size(), (4u << 20) + 64 * 1024);
        for (std::size_t i = 0; i < frame.payload.size(); ++i)
            zero = zero && (total + i < 6 || frame.payload[i] == 0);
        total += frame.payload.size();
    }
    EXPECT_EQ(total, 256u << 20);
    EXPECT_TRUE(zero);
}

}  // namespace ombrix::log_url_test
