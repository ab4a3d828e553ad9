// A log from a URL through the real page: a web view under a virtual display calls start_log_url with
// a channel and receives the decoded log as frames.

#include <cstdlib>
#include <cstring>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/http/http.hpp"
#include "framework/app.hpp"
#include "src/lib/commands.hpp"
#include "src/log_url/url_downloads.hpp"
#include "tests/lib/support.hpp"
#include "tests/support/gui_test.hpp"
#include "tests/support/http_server.hpp"

namespace ombrix::log_url_test {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

struct Host {
    // The guard keeps io.run() from returning while nothing is queued, so the worker is there when
    // the first command arrives. Members are built in declaration order, which is why io comes
    // before guard and both come before the thread that uses them.
    Host() : guard(asio::make_work_guard(io)), worker([this] { io.run(); }) {}
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread worker;
    http::Engine engine;
    files::CommandServices services;
    std::unique_ptr<framework::App> app;
};

// One application for the whole test program, as the web process is shared.
Host& host() {
    // The lambda runs on the first call, and later calls return the same pointer. The object is
    // never deleted, so no std::thread destructor runs on a worker that is still joinable, which
    // would end the program.
    static Host* instance = [] {
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        auto* made = new Host;
        made->services.io = &made->io;
        made->services.http = &made->engine;
        made->services.version = "1.0.0";
        framework::AppBuilder builder;
        builder.info({"Log URL Test", "1.0.0", "studio.ombrix.test"})
            .assets(framework::folder_assets(OMBRIX_TEST_DIR "/pages"))
            .manage<log_url::ActiveUrlDownloads>()
            .command_handler([services = &made->services](framework::CommandCall call) {
                // The handler holds a bare pointer into the heap-allocated Host, which stays at
                // one address until the program ends.
                return files::command_dispatcher(std::move(call), *services);
            });
        auto app = builder.build();
        // ASSERT_TRUE needs a function returning void, so the failure is recorded by hand.
        // Aborting keeps the tests from using an empty app.
        if (!app) {
            ADD_FAILURE() << app.error();
            std::abort();
        }
        made->app = std::move(*app);
        return made;
    }();
    return *instance;
}

// The bound applies to each wait by itself: page load, script and closing can add up to 90 s.
constexpr std::chrono::seconds kTimeout{30};

}  // namespace

TEST(LogUrlPage, AnXzLogOnALoopbackServerArrivesAsFramesOnTheChannel) {
    auto log = test_support::log_like_bytes(2'000'000);
    std::memcpy(log.data(), "WPILOG", 6);
    const auto xz = test_support::xz_compress(log, 0);
    testing::HttpServer server([&](const testing::HttpRequestSeen&, testing::HttpServer&, int fd) {
        testing::HttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(xz.size()) +
                                              "\r\nContent-Type: application/octet-stream\r\n\r\n");
        testing::HttpServer::send_all(fd, std::string_view(reinterpret_cast<const char*>(xz.data()), xz.size()));
    });
    // This checksum depends on byte order, so a lost or swapped frame changes it. The bytes W (87)
    // and P (80) give 87, then 87 * 31 + 80 = 2777. The modulus keeps each step below 2^32 here
    // and exact in the script's numbers.
    std::uint32_t sum = 0;
    for (auto byte : log) sum = (sum * 31 + byte) % 1000003;

    framework::WindowConfig config;
    config.label = "main";
    config.visible = false;
    auto window = host().app->create_window(config);
    ASSERT_TRUE(window.has_value()) << window.error();
    ASSERT_TRUE(gui_test::wait_for_page(**window, kTimeout));
    // The handler is set before the invoke, so early frames are kept. Byte 0 is the frame type,
    // bytes 1 to 8 a little-endian count, and the payload starts at 9. Any type but 0 ends the
    // wait, so an error frame shows up in `last` instead of as a timeout.
    auto result = gui_test::js(**window, R"(
        const frames = [];
        let finished;
        const ended = new Promise((resolve) => { finished = resolve; });
        const channel = new window.__OMBRIX__.core.Channel();
        channel.onmessage = (message) => {
            const bytes = new Uint8Array(message);
            frames.push(bytes);
            if (bytes[0] !== 0) finished();
        };
        const start = await window.__OMBRIX__.core.invoke('start_log_url', {url: )" +
                                                json(server.url("/run.wpilogxz")).dump() + R"(, onEvent: channel});
        await ended;
        let size = 0, sum = 0;
        for (const frame of frames.slice(0, -1)) {
            for (const b of frame.subarray(9)) sum = (sum * 31 + b) % 1000003;
            size += frame.length - 9;
        }
        const last = frames[frames.length - 1];
        const view = new DataView(last.buffer, last.byteOffset, last.byteLength);
        return {keys: Object.keys(start), finalUrl: start.finalUrl, contentLength: start.contentLength, last: last[0],
                received: Number(view.getBigUint64(1, true)), size, sum};)",
                                  kTimeout);
    // `received` counts the compressed bytes taken from the server, while `size` and `sum` cover
    // the decoded log.
    EXPECT_EQ(result, (json{{"keys", {"id", "finalUrl", "contentDisposition", "contentLength"}},
                            {"finalUrl", server.url("/run.wpilogxz")},
                            {"contentLength", xz.size()},
                            {"last", 1},
                            {"received", xz.size()},
                            {"size", log.size()},
                            {"sum", sum}}));
    (*window)->close();
    gui_test::wait_until([&] { return !(*window)->is_open(); }, kTimeout);
}

}  // namespace ombrix::log_url_test
