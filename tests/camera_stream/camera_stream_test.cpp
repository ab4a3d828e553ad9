#include "src/camera_stream/camera_streams.hpp"

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_server.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::camera_stream {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpRequestSeen;
using testing::HttpServer;

constexpr std::string_view kClosed = "Camera stream is closed.";
constexpr std::string_view kContentType = "multipart/x-mixed-replace; boundary=frame";

std::string text_of(const http::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One part of an MJPEG stream: a small JPEG-looking picture between boundaries.
std::string mjpeg_part(int n) {
    std::string jpeg = "\xFF\xD8 picture " + std::to_string(n) + " \xFF\xD9";
    return "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" + jpeg +
           "\r\n";
}

class CameraStreams : public ::testing::Test {
protected:
    CameraStreams() : m_guard(asio::make_work_guard(io)), m_worker([this] { io.run(); }) {}
    ~CameraStreams() override {
        m_guard.reset();
        io.stop();
        m_worker.join();
    }

    std::future<Result<http::Bytes>> read_async(const std::string& label, std::uint64_t id) {
        return asio::co_spawn(io, streams.read_camera_stream(engine, label, id), asio::use_future);
    }
    Result<http::Bytes> read(const std::string& label, std::uint64_t id) {
        auto future = read_async(label, id);
        if (future.wait_for(ombrix::testing::kWorkLimit) != std::future_status::ready) throw std::runtime_error("the read did not answer");
        return future.get();
    }
    std::uint64_t start(const std::string& label, const std::string& url) {
        auto id = streams.start_camera_stream(label, url);
        if (!id) throw std::runtime_error(id.error());
        return *id;
    }

    asio::io_context io;
    http::Engine engine;
    ActiveCameraStreams streams;

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_worker;
};

// A camera that sends its parts slowly and then ends, or holds the connection after the head. A stream
// has no length, so the connection's end is its end; only the short answers keep it.
class Camera {
public:
    Camera()
        : m_server([this](const HttpRequestSeen& request, HttpServer& server, int fd) {
              requests_seen = request;
              ++requests;
              if (request.target != "/404" && request.target != "/302") server.close_after(fd);
              if (request.target == "/silent") {
                  ombrix::testing::eventually([&] { return server.stopping() || release; });
              } else if (request.target == "/404") {
                  HttpServer::send_all(fd, HttpServer::response(404, "Not Found", ""));
              } else if (request.target == "/302") {
                  HttpServer::send_all(fd, HttpServer::response(302, "Found", "", "Location: /stream\r\n"));
              } else if (request.target == "/untyped") {
                  HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + mjpeg_part(1));
              } else {
                  HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(kContentType) +
                                               "\r\nConnection: close\r\n\r\n");
                  if (request.target == "/holds") {
                      ombrix::testing::eventually([&] { return server.stopping() || release; });
                      HttpServer::send_all(fd, mjpeg_part(0));
                      return;
                  }
                  for (int n = 0; n < 3; ++n) {
                      std::this_thread::sleep_for(30ms);
                      HttpServer::send_all(fd, mjpeg_part(n));
                  }
              }
          }, HttpServer::Connections::Concurrent) {}
    std::string url(std::string_view path) const { return m_server.url(path); }

    std::atomic<int> requests{0};
    std::atomic<bool> release{false};
    HttpRequestSeen requests_seen;

private:
    HttpServer m_server;
};

// Points the proxy variables at a port where nothing listens, for the length of a test.
class ScopedProxy {
public:
    ScopedProxy() {
        for (const char* name : kNames) {
            if (const char* old = std::getenv(name)) m_old.emplace_back(name, old);
            ::setenv(name, "http://127.0.0.1:9", 1);
        }
    }
    ~ScopedProxy() {
        for (const char* name : kNames) ::unsetenv(name);
        for (auto& [name, value] : m_old) ::setenv(name, value.c_str(), 1);
    }

private:
    static constexpr const char* kNames[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"};
    std::vector<std::pair<const char*, std::string>> m_old;
};

}  // namespace

TEST(CameraUrl, AcceptsHttpUrlsWithoutCredentialsOnly) {
    for (const std::string url : {" http://10.12.34.11:1181/stream.mjpg \n", "\tHTTP://camera.local/x",
                                  "https://camera/a@b?c=@#@", "http://[::1]:8080/",
                                  // A backslash ends the authority, as the URL rules read it too.
                                  "http://camera\\@x/"}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(check_camera_url(url));
    }
    for (const std::string url : {"http:camera/x", "http:///camera/x", "http://@camera/x", "http://user@camera/",
                                  "http://user:secret@camera/", "http://:secret@camera/", "ftp://camera/x", "http://",
                                  "camera/x", ""}) {
        SCOPED_TRACE(url);
        auto checked = check_camera_url(url);
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), "Camera URLs must use HTTP or HTTPS without credentials.");
    }
}

TEST_F(CameraStreams, NumbersOnlyTheStreamsItAccepts) {
    auto first = streams.start_camera_stream("main", "http://127.0.0.1/a");
    ASSERT_TRUE(first);
    EXPECT_FALSE(streams.start_camera_stream("main", "ftp://127.0.0.1/a"));
    auto second = streams.start_camera_stream("main", "http://127.0.0.1/b");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first + 1);
}

TEST_F(CameraStreams, RelaysTheContentTypeAndThenTheBodyPieceByPiece) {
    Camera camera;
    ScopedProxy dead_proxy;
    auto id = start("main", "  " + camera.url("/stream") + "  ");
    EXPECT_EQ(camera.requests, 0);  // nothing is requested before the first read
    auto type = read("main", id);
    ASSERT_TRUE(type) << type.error();
    EXPECT_EQ(text_of(*type), kContentType);
    std::string body;
    int pieces = 0;
    for (int i = 0; i < 100; ++i) {
        auto piece = read("main", id);
        ASSERT_TRUE(piece) << piece.error();
        if (piece->empty()) break;
        body += text_of(*piece);
        ++pieces;
    }
    EXPECT_EQ(body, mjpeg_part(0) + mjpeg_part(1) + mjpeg_part(2));
    EXPECT_GE(pieces, 2);
    // The program adds nothing of its own to the request.
    EXPECT_FALSE(camera.requests_seen.headers.contains("user-agent"));
    auto after = read("main", id);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error(), kClosed);
    streams.close_camera_stream("main", id);
    EXPECT_FALSE(streams.contains(id));
}

TEST_F(CameraStreams, FailsOnAStatusOutsideTwoHundredsAndThenStaysClosed) {
    Camera camera;
    for (const std::string path : {"/404", "/302"}) {
        SCOPED_TRACE(path);
        auto id = start("main", camera.url(path));
        auto first = read("main", id);
        ASSERT_FALSE(first);
        EXPECT_EQ(first.error(), "Camera responded with HTTP " + path.substr(1) + ".");
        auto again = read("main", id);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), kClosed);
    }
    // The redirect was not followed.
    EXPECT_EQ(camera.requests, 2);
    auto untyped = start("main", camera.url("/untyped"));
    auto type = read("main", untyped);
    ASSERT_TRUE(type);
    EXPECT_TRUE(type->empty());
}

TEST_F(CameraStreams, DescribesAFailedRequestWithoutItsUrl) {
    std::string url;
    {
        HttpServer gone([](const HttpRequestSeen&, HttpServer&, int) {});
        url = gone.url("/secret-camera-path");
    }
    auto id = start("main", url);
    auto first = read("main", id);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "error sending request");
}

TEST_F(CameraStreams, BelongsToTheWindowThatStartedIt) {
    Camera camera;
    auto id = start("window-2", camera.url("/stream"));
    auto foreign = read("window-3", id);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), kClosed);
    streams.close_camera_stream("window-3", id);
    EXPECT_TRUE(streams.contains(id));
    auto own = read("window-2", id);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(text_of(*own), kContentType);
}

TEST_F(CameraStreams, RefusesASecondReadWhileOneWaitsAndEndsAWaitingReadOnClose) {
    Camera camera;
    auto id = start("main", camera.url("/holds"));
    ASSERT_TRUE(read("main", id));
    auto waiting = read_async("main", id);
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    auto second = read("main", id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Camera stream is already being read.");
    // The first read is not disturbed: it answers once the camera sends.
    camera.release = true;
    ASSERT_EQ(waiting.wait_for(ombrix::testing::kWorkLimit), std::future_status::ready);
    auto piece = waiting.get();
    ASSERT_TRUE(piece) << piece.error();
    EXPECT_EQ(text_of(*piece), mjpeg_part(0));

    // A read that waits on a camera that sends nothing ends when the stream is closed.
    Camera silent;
    auto quiet = start("main", silent.url("/holds"));
    ASSERT_TRUE(read("main", quiet));
    auto blocked = read_async("main", quiet);
    ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
    streams.close_camera_stream("main", quiet);
    ASSERT_EQ(blocked.wait_for(ombrix::testing::kWorkLimit), std::future_status::ready);
    auto ended = blocked.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error(), kClosed);
}

TEST_F(CameraStreams, AClosedWindowTakesAllItsStreamsAndTheirWaitingReads) {
    Camera camera;
    auto a = start("window-2", camera.url("/holds"));
    auto b = start("window-2", camera.url("/silent"));
    auto other = start("window-3", camera.url("/stream"));
    ASSERT_TRUE(read("window-2", a));
    auto waiting = read_async("window-2", a);
    // A read still waiting for the camera's answer ends too.
    auto connecting = read_async("window-2", b);
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    streams.remove_window_camera_streams("window-2");
    for (auto* future : {&waiting, &connecting}) {
        ASSERT_EQ(future->wait_for(ombrix::testing::kWorkLimit), std::future_status::ready);
        auto result = future->get();
        if (result) ADD_FAILURE() << "a read of a removed stream answered";
        else EXPECT_EQ(result.error(), kClosed);
    }
    EXPECT_FALSE(streams.contains(a));
    EXPECT_FALSE(streams.contains(b));
    EXPECT_TRUE(streams.contains(other));
    EXPECT_TRUE(read("window-3", other));
}

}  // namespace ombrix::camera_stream
