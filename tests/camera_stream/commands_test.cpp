// The camera and URL-download rows of the command table, called through the dispatcher.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/http/http.hpp"
#include "framework/testing.hpp"
#include "src/camera_stream/camera_streams.hpp"
#include "src/lib/commands.hpp"
#include "src/log_url/url_downloads.hpp"
#include "tests/support/http_server.hpp"

namespace ombrix::camera_stream {
namespace {

namespace asio = boost::asio;
using framework::Answer;
using nlohmann::json;

class StreamCommands : public ::testing::Test {
protected:
    StreamCommands() : m_guard(asio::make_work_guard(io)), m_worker([this] { io.run(); }) {
        states.manage<ActiveCameraStreams>();
        states.manage<log_url::ActiveUrlDownloads>();
        services.io = &io;
        services.http = &engine;
    }
    ~StreamCommands() override {
        m_guard.reset();
        io.stop();
        m_worker.join();
    }

    Answer call(std::string name, json args, std::string label = "main") {
        auto test_call = framework::testing::make_test_call(
            {std::move(name), std::move(args), {}, std::make_shared<framework::testing::FakeWindow>(label),
             std::make_shared<framework::testing::FakeChannels>(), nullptr, &states});
        if (!files::command_dispatcher(std::move(test_call.call), services)) return Answer::error("(not taken)");
        auto answer = test_call.answer->wait();
        return answer ? *answer : Answer::error("(no answer)");
    }

    asio::io_context io;
    http::Engine engine;
    framework::StateRegistry states;
    files::CommandServices services;

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_guard;
    std::thread m_worker;
};

}  // namespace

TEST_F(StreamCommands, StartReadAndCloseACameraStreamThroughTheTable) {
    testing::HttpServer camera([](const testing::HttpRequestSeen&, testing::HttpServer& server, int fd) {
        testing::HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=b\r\n"
                                          "Connection: close\r\n\r\n--b\r\n");
        server.close_after(fd);
    });
    auto started = call("start_camera_stream", {{"url", camera.url("/video")}});
    ASSERT_EQ(started.kind, Answer::Kind::Json) << started.value;
    const auto id = started.value.get<std::uint64_t>();
    auto type = call("read_camera_stream", {{"id", id}});
    ASSERT_EQ(type.kind, Answer::Kind::Raw) << type.value;
    EXPECT_EQ(std::string(type.bytes.begin(), type.bytes.end()), "multipart/x-mixed-replace;boundary=b");
    auto closed = call("close_camera_stream", {{"id", id}});
    EXPECT_EQ(closed.kind, Answer::Kind::Json);
    EXPECT_EQ(closed.value, nullptr);
    auto after = call("read_camera_stream", {{"id", id}});
    EXPECT_EQ(after.value, "Camera stream is closed.");

    auto refused = call("start_camera_stream", {{"url", "http://user:pw@camera/"}});
    EXPECT_EQ(refused.value, "Camera URLs must use HTTP or HTTPS without credentials.");
    auto missing = call("read_camera_stream", json::object());
    EXPECT_EQ(missing.value, "invalid args `id` for command `read_camera_stream`: command read_camera_stream missing "
                             "required key id");
}

TEST_F(StreamCommands, CancelLogUrlAnswersNullForAnyIdAndStartLogUrlRejectsWithItsKind) {
    auto cancelled = call("cancel_log_url", {{"id", 12345}});
    EXPECT_EQ(cancelled.kind, Answer::Kind::Json);
    EXPECT_EQ(cancelled.value, nullptr);
    auto refused = call("start_log_url", {{"url", "ftp://x/"}, {"onEvent", "__CHANNEL__:3"}});
    EXPECT_EQ(refused.kind, Answer::Kind::Error);
    EXPECT_EQ(refused.value, (json{{"kind", "invalid"}, {"message", "Only http:// and https:// URLs are supported."}}));
    auto no_channel = call("start_log_url", {{"url", "http://127.0.0.1/x"}});
    EXPECT_EQ(no_channel.value, "invalid args `onEvent` for command `start_log_url`: command start_log_url missing "
                                "required key onEvent");
}

}  // namespace ombrix::camera_stream
