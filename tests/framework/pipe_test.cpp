// The memory-file transport of the web process extension, on real web views: raw answers and bodies
// byte for byte, answers sent in parts (shorter or longer than announced), who may call, and a window
// closed while parts are on their way.

#include <glib.h>
#include <gtest/gtest.h>

#include <thread>

#include "framework/web_extension/memfd.hpp"
#include "gui.hpp"

using namespace gui;
namespace memfd = ombrix::framework::memfd;

namespace {

class Pipe : public ::testing::Test {
protected:
    void SetUp() override {
        window = open_window("w-pipe");
        ASSERT_TRUE(window);
        ASSERT_EQ(js(*window, "return typeof window.__ombrix_pipe__;"), "object") << "the extension was not loaded";
    }
    void TearDown() override { close_window(window); }
    std::shared_ptr<Window> window;
};

// A page-side check of the test pattern over a whole answer: answers {isBuffer, size, bad}.
constexpr const char* kCheckPattern = R"(
    const bytes = new Uint8Array(answer);
    let bad = 0;
    for (let i = 0; i < bytes.length; i++) if (bytes[i] !== ((i * 7 + Math.floor(i / 251)) & 0xff)) bad++;
    return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, bad};)";

nlohmann::json expected_pattern(long size) { return {{"isBuffer", true}, {"size", size}, {"bad", 0}}; }

}  // namespace

TEST_F(Pipe, RawAnswersAndBodiesArriveByteForByte) {
    for (long size : {0L, 1L, 4097L, 1L * 1024 * 1024 + 3, 33L * 1024 * 1024 + 5}) {
        SCOPED_TRACE(size);
        auto result = js(*window, "const answer = await window.__OMBRIX__.core.invoke('make_bytes', {size: " +
                                      std::to_string(size) + "});" + kCheckPattern);
        EXPECT_EQ(result, expected_pattern(size));
    }
    for (long size : {0L, 513L, 5L * 1024 * 1024 + 1}) {
        SCOPED_TRACE(size);
        auto result = js(*window, "const size = " + std::to_string(size) + ";" + R"(
            const body = new Uint8Array(size + 8).subarray(3, 3 + size);
            for (let i = 0; i < size; i++) body[i] = (i * 13 + 5) & 0xff;
            const answer = new Uint8Array(await window.__OMBRIX__.core.invoke('echo_raw', body, {headers: {'ombrix-path': 'é'}}));
            let bad = 0;
            for (let i = 0; i < size; i++) if (answer[i] !== body[size - 1 - i]) bad++;
            return {size: answer.length, bad, tail: Array.from(answer.subarray(size))};)");
        EXPECT_EQ(result, (nlohmann::json{{"size", size + 2}, {"bad", 0}, {"tail", {0xc3, 0xa9}}}));
    }
}

TEST_F(Pipe, AnswersInPartsEndAtTheirFinalSize) {
    struct Case { long size, expected, part; };
    const Case cases[] = {
        {10L << 20, 10L << 20, 1L << 20},         // as announced
        {3L * 1024 * 1024 + 7, 8L << 20, 1L << 20},  // shorter than announced, as a damaged log
        {6L * 1024 * 1024 + 1, 2L << 20, 1L << 20},  // longer than announced
        {21L * 1024 * 1024 + 5, 12L << 20, 3L << 20},  // longer than a size large enough to be made present ahead
        {0, 4L << 20, 1L << 20},                  // nothing at all
    };
    for (auto [size, expected, part] : cases) {
        SCOPED_TRACE(size);
        auto result = js(*window, "const answer = await window.__OMBRIX__.core.invoke('make_parts', {size: " +
                                      std::to_string(size) + ", expected: " + std::to_string(expected) +
                                      ", part: " + std::to_string(part) + "});" + kCheckPattern);
        EXPECT_EQ(result, expected_pattern(size));
    }
}

TEST_F(Pipe, ACallWithoutTheKeyIsRefusedBeforeTheHost) {
    int calls = record().own_calls.load();
    // Refused as not this extension's to carry: the page may send it by the app scheme, where the host
    // judges the key.
    auto result = js(*window, R"(
        return await new Promise((resolve) => window.__ombrix_pipe__.invoke('0'.repeat(64), 'count', '{}', null, '{}',
                                                                            (text, how) => resolve([text, how])));)");
    EXPECT_EQ(result, nlohmann::json::parse(R"([null, "refused"])"));
    EXPECT_EQ(record().own_calls.load(), calls);
    // The entry point cannot be replaced by the page.
    auto kept = js(*window, R"(
        try { window.__ombrix_pipe__ = null; } catch (e) {}
        try { window.__ombrix_pipe__.invoke = null; } catch (e) {}
        return typeof window.__ombrix_pipe__.invoke;)");
    EXPECT_EQ(kept, "function");
}

TEST_F(Pipe, OnlyTheAppsTopFrameGetsTheEntryPoint) {
    ASSERT_TRUE(wait_until([&] { return js(*window, "return window.frameReports.length;") == 1; }));
    EXPECT_EQ(js(*window, "return window.frameReports[0].pipe;"), "undefined");

    // Nor can a frame reach its top frame's: the app origin's frames are isolated from each other.
    EXPECT_EQ(js(*window, "return window.frameReports[0].topPipe;"), "blocked");

    std::string url = "http://127.0.0.1:" + std::to_string(outside_server_port()) + "/page.html";
    window->navigate(url);
    ASSERT_TRUE(wait_until([&] { return window->url() == url && !window->loading(); }));
    EXPECT_EQ(js(*window, "return typeof window.__ombrix_pipe__;"), "undefined");
}

TEST_F(Pipe, ClosingTheWindowEndsAnAnswerWhosePartsAreOnTheirWay) {
    record().parts_started = record().parts_ended = false;
    js(*window, "window.__OMBRIX__.core.invoke('endless_parts').catch(() => {}); return true;");
    ASSERT_TRUE(wait_until([] { return record().parts_started.load(); }));
    close_window(window);
    EXPECT_TRUE(wait_until([] { return record().parts_ended.load(); }, std::chrono::seconds(10)));
}

// The program ends (its loop is left and the application destroyed) while parts of a raw answer are
// on their way: their maker learns so and ends, and nothing waits for ever.
TEST(PipeEnd, EndingTheProgramWithPartsOnTheirWayEndsTheirMaker) {
    using namespace ombrix::framework;
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    WindowConfig only;
    only.label = "main";
    only.visible = false;
    auto app = AppBuilder()
                   .assets(folder_assets(OMBRIX_TEST_DIR "/pages"))
                   .website_data(std::nullopt)
                   .windows({only})
                   .command_handler([started, ended](CommandCall call) {
                       if (call.name() != "endless") return false;
                       auto parts = call.raw_parts();
                       if (!parts) return call.answer_error("no parts"), true;
                       std::thread([call = std::move(call), parts, started, ended] {
                           Bytes bytes(1 << 20, 7);
                           *started = true;
                           for (int i = 0; i < 100000; ++i)
                               if (!parts->send(0, ombrix::UniqueFd(memfd::sealed_copy(bytes.data(), bytes.size(), "part")),
                                                bytes.size()))
                                   break;
                           *ended = true;
                           call.answer_error("ended");
                       }).detach();
                       return true;
                   })
                   .build();
    ASSERT_TRUE(app) << app.error();
    App& a = **app;
    // Once the page is there it starts the call; once parts flow, the program ends. Bounded: should
    // neither happen, the loop ends with another code.
    struct Steps {
        App& app;
        std::shared_ptr<std::atomic<bool>> started;
        bool called = false;
    } steps{a, started};
    g_timeout_add(50, [](gpointer data) -> gboolean {
        auto& s = *static_cast<Steps*>(data);
        auto window = s.app.find_window("main");
        if (!window) return G_SOURCE_REMOVE;
        if (!s.called && !window->loading() && window->url() == "ombrix://localhost/index.html") {
            s.called = true;
            window->run_js("window.__OMBRIX__.core.invoke('endless').catch(() => {}); return true;", [](auto) {});
        }
        if (s.started->load()) {
            s.app.exit(0);
            return G_SOURCE_REMOVE;
        }
        return G_SOURCE_CONTINUE;
    }, &steps);
    guint guard = g_timeout_add_seconds(30, [](gpointer data) -> gboolean {
        static_cast<App*>(data)->exit(99);
        return G_SOURCE_REMOVE;
    }, &a);
    EXPECT_EQ(a.run(), 0);
    g_source_remove(guard);
    app->reset();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended->load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended->load());
}
