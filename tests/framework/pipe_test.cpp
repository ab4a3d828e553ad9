// The memory-file transport of the web process extension, on real web views: raw answers and bodies
// byte for byte, answers sent in parts (shorter or longer than announced), who may call, and a window
// closed while parts are on their way.

#include <glib.h>
#include <gio/gunixfdlist.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "framework/native.hpp"
#include "framework/web_extension/memfd.hpp"
#include "framework/web_extension/protocol.hpp"
#include "gui.hpp"
#include "tests/support/limits.hpp"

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

namespace {

// A sealed memory file of `size` bytes that holds no memory: all of it a hole.
ombrix::UniqueFd sparse_body(std::uint64_t size) {
    ombrix::UniqueFd fd(memfd::create("test-body"));
    if (!fd || ::ftruncate(fd.get(), off_t(size)) != 0 || !memfd::seal(fd.get())) return {};
    return fd;
}

// This process's peak resident memory since the last reset_peak_memory(), in bytes.
std::uint64_t peak_memory() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A call as a web process sends it, arriving on the window's view: with any key, any command and a
// raw body in a memory file, which the message takes over.
void call_from_web_process(Window& window, const std::string& key, const std::string& command, ombrix::UniqueFd body) {
    int fd = body.release();
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1);
    auto* message = webkit_user_message_new_with_fd_list(
        ombrix::framework::pipe::kInvoke,
        g_variant_new(ombrix::framework::pipe::kInvokeType, guint64(1), key.c_str(), command.c_str(), "", TRUE, "{}"),
        fds);
    g_object_unref(fds);
    g_object_ref_sink(message);
    gboolean handled = FALSE;
    g_signal_emit_by_name(window.native().view, "user-message-received", message, &handled);
    g_object_unref(message);
}

}  // namespace

TEST(PipeBody, IsTakenOnlyWhenSealedAndWithinTheLimit) {
    using ombrix::framework::take_body;
    auto body_of = [](std::string_view bytes, bool sealed) {
        ombrix::UniqueFd fd(memfd::create("test-body"));
        memfd::write_all(fd.get(), bytes.data(), bytes.size());
        if (sealed) memfd::seal(fd.get());
        return fd;
    };
    EXPECT_EQ(take_body(body_of("", true), 10), ombrix::framework::Bytes());
    EXPECT_EQ(take_body(body_of("0123456789", true), 10), ombrix::framework::Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}));
    EXPECT_EQ(take_body(body_of("0123456789a", true), 10).error(), "The call's body is larger than the limit of 10 bytes");
    EXPECT_EQ(take_body(body_of("abc", false), 10).error(), "the call's body could not be taken");
    EXPECT_EQ(take_body(ombrix::UniqueFd(), 10).error(), "the call's body could not be taken");
}

TEST(PipeBody, ABodyLargerThanTheLimitIsRefusedBeforeAnyMemoryIsTakenForIt) {
    auto body = sparse_body(ombrix::framework::kBodyLimit + 1);
    ASSERT_TRUE(body);
    reset_peak_memory();
    auto before = peak_memory();
    auto taken = ombrix::framework::take_body(std::move(body), ombrix::framework::kBodyLimit);
    EXPECT_EQ(taken.error(), "The call's body is larger than the limit of 4294967296 bytes");
    EXPECT_LT(peak_memory() - before, 64u << 20);
}

// A web process can send any message, whatever page it shows: the host decides on the call before it
// reads anything of the body, and takes no body beyond the limit.
TEST_F(Pipe, ARefusedCallsBodyIsNeverRead) {
    int calls = record().own_calls.load();
    // The same way with a small body reaches the command: the refusals below are the host's.
    ombrix::UniqueFd small(memfd::sealed_copy("abc", 3, "test-body"));
    call_from_web_process(*window, app().impl().invoke_key, "echo_raw", std::move(small));
    ASSERT_EQ(record().own_calls.load(), calls + 1);

    struct Case {
        const char* what;
        std::string key;
        std::uint64_t size;
    };
    const Case cases[] = {
        {"a wrong key, 1 GiB", std::string(64, '0'), 1ull << 30},
        {"the key, beyond the limit", app().impl().invoke_key, ombrix::framework::kBodyLimit + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto body = sparse_body(c.size);
        ASSERT_TRUE(body);
        reset_peak_memory();
        auto before = peak_memory();
        call_from_web_process(*window, c.key, "echo_raw", std::move(body));
        EXPECT_EQ(record().own_calls.load(), calls + 1);
        EXPECT_LT(peak_memory() - before, 64u << 20);
    }
    // The page's own calls go on.
    EXPECT_EQ(js(*window, "return (await window.__OMBRIX__.core.invoke('echo', {n: 1})).args.n;"), 1);
}

TEST_F(Pipe, ClosingTheWindowEndsAnAnswerWhosePartsAreOnTheirWay) {
    record().parts_started = record().parts_ended = false;
    js(*window, "window.__OMBRIX__.core.invoke('endless_parts').catch(() => {}); return true;");
    ASSERT_TRUE(wait_until([] { return record().parts_started.load(); }));
    close_window(window);
    EXPECT_TRUE(wait_until([] { return record().parts_ended.load(); }, std::chrono::seconds(10)));
}

// The page's web process ends while parts of a raw answer are on their way: their maker learns so and
// ends, and the page, loaded again, calls through the extension as before.
TEST_F(Pipe, AnEndedWebProcessEndsAnAnswerWhosePartsAreOnTheirWay) {
    record().parts_started = record().parts_ended = false;
    js(*window, "window.__OMBRIX__.core.invoke('endless_parts').catch(() => {}); window.before = true; return true;");
    ASSERT_TRUE(wait_until([] { return record().parts_started.load(); }));
    webkit_web_view_terminate_web_process(window->native().view);
    EXPECT_TRUE(wait_until([] { return record().parts_ended.load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(gui_test::wait_for_page(*window, std::chrono::seconds(60)));
    EXPECT_EQ(js(*window, "return window.before === undefined && typeof window.__ombrix_pipe__;"), "object");
    auto calls = js(*window, "return await window.__OMBRIX__.core.invoke('count');");
    EXPECT_TRUE(calls.is_number()) << calls;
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
                               if (!parts->send(0, bytes, bytes.size()))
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
    EXPECT_TRUE(ombrix::testing::eventually([&] { return ended->load(); }));
}
