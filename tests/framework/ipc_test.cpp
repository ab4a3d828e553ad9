// IPC between a real web view under Xvfb and the host: invoke with JSON and raw bodies, headers,
// answers and errors, both transports, and the side channel for large raw answers.

#include <gtest/gtest.h>

#include "framework/invoke.hpp"
#include "gui.hpp"

using namespace gui;

namespace {

// Gives each test a window of its own, so a test that replaces window.fetch in its page doesn't
// change the transport of the next one. The fatal assertion in SetUp keeps the test body from
// running with a null window.
class Ipc : public ::testing::Test {
protected:
    void SetUp() override { window = open_window("w-ipc"); ASSERT_TRUE(window); }
    void TearDown() override { close_window(window); }
    std::shared_ptr<Window> window;
};

}  // namespace

TEST_F(Ipc, InvokeCarriesJsonArgumentsAndHeadersBothWays) {
    auto result = js(*window, R"(
        return await window.__OMBRIX__.core.invoke('echo', {a: 1, s: 'é ✓', list: [true, null]},
                                                    {headers: {'x-test': 'yes', 'ombrix-path': 'a%20b'}});)");
    // The 'echo' command sends back what reached the host. The ombrix-path header comes back still
    // percent-encoded: carrying it doesn't decode it.
    EXPECT_EQ(result["args"], (nlohmann::json{{"a", 1}, {"s", "é ✓"}, {"list", {true, nullptr}}}));
    EXPECT_EQ(result["headers"], (nlohmann::json{{"x-test", "yes"}, {"ombrix-path", "a%20b"}}));
    EXPECT_EQ(result["window"], "w-ipc");
}

TEST_F(Ipc, AnswersWrittenAsJsonTextKeepTheirMemberOrderOnBothTransports) {
    // Neither pair of keys is in alphabetical order. nlohmann::json sorts object members, so an
    // answer parsed and written again on its way would come out as alpha before zeta and a before
    // b.
    const char* keys = R"(
        const answer = await window.__OMBRIX__.core.invoke('ordered');
        return [Object.keys(answer), Object.keys(answer.alpha[0]), answer.alpha[0].a];)";
    // The last element is a plain string, which keeps this list an array. Pairs alone, each
    // starting with a string, would be read by nlohmann::json as an object.
    const nlohmann::json expected = {{"zeta", "alpha"}, {"b", "a"}, "é"};
    EXPECT_EQ(js(*window, keys), expected);
    // A fetch that rejects makes invoke fall back to the message transport. The replacement stays
    // in the page, so the script below runs again over the other way.
    js(*window, "window.fetch = () => Promise.reject(new TypeError('refused')); return true;");
    EXPECT_EQ(js(*window, keys), expected);
}

TEST_F(Ipc, RawBodiesGoInAndRawAnswersArriveAsArrayBuffers) {
    auto result = js(*window, R"(
        const body = new Uint8Array(256);
        for (let i = 0; i < 256; i++) body[i] = i;
        const answer = await window.__OMBRIX__.core.invoke('echo_raw', body, {headers: {'ombrix-path': 'p'}});
        const bytes = new Uint8Array(answer);
        return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, first: bytes[0], last255: bytes[255],
                tail: bytes[256]};)");
    // 'echo_raw' answers with the body reversed, followed by the bytes of the ombrix-path header.
    // 256 bytes and 'p' make 257: index 0 holds 255, index 255 holds 0 and index 256 holds the
    // 'p', which compares as its character code.
    EXPECT_EQ(result, (nlohmann::json{{"isBuffer", true}, {"size", 257}, {"first", 255}, {"last255", 0}, {"tail", 'p'}}));
}

TEST_F(Ipc, LargeRawAnswersArriveWholeThroughSingleUseTickets) {
    // Sizes that split into parallel parts with a shorter last one, up to the most parts an answer takes.
    for (long size : {9L * 1024 * 1024 + 3, 33L * 1024 * 1024 + 5}) {
        SCOPED_TRACE(size);
        // Each byte follows from its index, so a part put in the wrong place shows. i * 7 alone
        // would repeat every 256 bytes; adding floor(i / 251) shifts the pattern: index 251 gives
        // 1757 + 1 = 1758, and 1758 & 0xff is 222. Every 4093rd byte is compared to keep the loop
        // short, and the last byte separately, since the steps may miss the end of the short last
        // part.
        auto result = js(*window, "const size = " + std::to_string(size) + ";" + R"(
            const answer = await window.__OMBRIX__.core.invoke('make_bytes', {size});
            const bytes = new Uint8Array(answer);
            let bad = 0;
            for (let i = 0; i < bytes.length; i += 4093) if (bytes[i] !== ((i * 7 + Math.floor(i / 251)) & 0xff)) bad++;
            const last = bytes.length - 1;
            if (bytes[last] !== ((last * 7 + Math.floor(last / 251)) & 0xff)) bad++;
            return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, bad};)");
        EXPECT_EQ(result, (nlohmann::json{{"isBuffer", true}, {"size", size}, {"bad", 0}}));
    }
    EXPECT_NE(app().ticket_port(), 0);
}

TEST_F(Ipc, AnswersWrittenIntoTheAnswerBufferArriveWhole) {
    // Through the web process extension the buffer is a memory file handed on as it is; without it,
    // plain bytes that go as before (in the answer, or through tickets when large).
    bool without = std::getenv("OMBRIX_TEST_WITHOUT_WEB_EXTENSION") != nullptr;
    // An empty answer, one a single byte longer than 4096, and a large one.
    for (long size : {0L, 4097L, 9L * 1024 * 1024 + 3}) {
        SCOPED_TRACE(size);
        // Every byte is compared here, not a sample. For size 0 the loop does nothing, but the
        // answer must still be an ArrayBuffer of length 0.
        auto result = js(*window, "const size = " + std::to_string(size) + ";" + R"(
            const answer = await window.__OMBRIX__.core.invoke('make_in_buffer', {size});
            const bytes = new Uint8Array(answer);
            let bad = 0;
            for (let i = 0; i < bytes.length; i++) if (bytes[i] !== ((i * 7 + Math.floor(i / 251)) & 0xff)) bad++;
            return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, bad};)");
        EXPECT_EQ(result, (nlohmann::json{{"isBuffer", true}, {"size", size}, {"bad", 0}}));
        // The page sees the same bytes either way, so the host's record has to tell which kind of
        // buffer the command was given.
        EXPECT_EQ(record().buffer_in_file.load(), !without);
    }
}

TEST_F(Ipc, FailuresRejectWithTheirText) {
    struct Case { const char* command; std::string text; };
    // Names are matched with their case, so 'Echo' isn't 'echo'. For plugins the text tells three
    // failures apart: a command that exists but isn't granted to this window, a plugin that
    // doesn't exist, and a command its plugin doesn't have.
    const Case cases[] = {
        {"fail", "the test command failed"},
        {"no_such_command", "Command no_such_command not found"},
        {"Echo", "Command Echo not found"},
        {"drop", std::string(ombrix::framework::kDroppedText)},
        {"plugin:window|set_size", "Command plugin:window|set_size not allowed by ACL"},
        {"plugin:nothere|anything", "plugin nothere not found"},
        {"plugin:window|nonexistent", "Command plugin:window|nonexistent not found"},
        {"plugin:path|join", "invalid args `paths` for command `plugin:path|join`: command plugin:path|join missing required key paths"},
    };
    for (const auto& [command, text] : cases) {
        SCOPED_TRACE(command);
        // The rejection value is the text itself, not an Error object, so it can be returned and
        // compared directly. A call that wrongly succeeds shows up as 'resolved'.
        auto result = js(*window, std::string("try { await window.__OMBRIX__.core.invoke('") + command +
                                      "', {}); return 'resolved'; } catch (e) { return e; }");
        EXPECT_EQ(result, text);
    }
}

// Text that isn't UTF-8 can't be written as JSON. Whichever way it was to go to the page, the page gets
// a clear answer, and the host goes on answering.
TEST_F(Ipc, TextThatIsNotUtf8ReachesThePageAsAClearAnswerOnEveryTransport) {
    // The 'how' argument picks the way the bad text takes: as a result, an error, JSON text, a
    // channel message or an event. Messages and events aren't tied to the answer of invoke, so the
    // script polls for them, 200 times 25 ms or about five seconds at most. The closing echo shows
    // that the host still answers.
    const char* calls = R"(
        const outcome = async (how) => {
            try { return {ok: await window.__OMBRIX__.core.invoke('not_utf8', {how})}; } catch (e) { return {error: e}; } };
        const result = await outcome('result'), error = await outcome('error'), text = await outcome('text');
        const channel = new window.__OMBRIX__.core.Channel();
        const messages = [];
        channel.onmessage = (m) => messages.push(m);
        await window.__OMBRIX__.core.invoke('not_utf8', {how: 'channel', channel});
        const events = [];
        await window.__OMBRIX__.event.listen('not-utf8', (e) => events.push(e.payload));
        await window.__OMBRIX__.core.invoke('not_utf8', {how: 'event'});
        for (let i = 0; i < 200 && (messages.length < 2 || events.length < 2); i++) await new Promise((r) => setTimeout(r, 25));
        const after = await window.__OMBRIX__.core.invoke('echo', {still: 'answering'});
        return {result, error, text, messages, events, after: after.args};)";
    // The bad byte shows in two forms. "\\xFF" is four visible characters, a backslash, x, F and
    // F; "\xEF\xBF\xBD" is the UTF-8 form of U+FFFD, the replacement character. Both are valid
    // text, so the page can parse them.
    const nlohmann::json expected = {
        {"result", {{"error", "The answer holds text that isn't valid UTF-8: /tmp/\\xFF/x.png"}}},
        {"error", {{"error", "Couldn't save /tmp/\\xFF/x.png: gone"}}},
        {"text", {{"error", "The answer holds text that isn't valid UTF-8: invalid utf-8 sequence of 1 bytes from index 14"}}},
        {"messages", {{{"path", "/tmp/\\xFF"}}, {{"path", "/tmp/\xEF\xBF\xBD"}}}},
        {"events", {{{"path", "/tmp/\\xFF"}}, {{"path", "/tmp/\xEF\xBF\xBD"}}}},
        {"after", {{"still", "answering"}}},
    };
    EXPECT_EQ(js(*window, calls), expected);
    // Once more through the message transport.
    js(*window, "window.fetch = () => Promise.reject(new TypeError('refused')); return true;");
    // The listener of the first run is still registered, but it pushes to that run's own array, so
    // this run again counts two events.
    EXPECT_EQ(js(*window, calls), expected);
}

TEST_F(Ipc, TheMessageTransportTakesOverWhenRequestsAreRefused) {
    auto result = js(*window, R"(
        window.fetch = () => Promise.reject(new TypeError('refused'));
        const json = await window.__OMBRIX__.core.invoke('echo', {n: 5}, {headers: {'x-way': 'message'}});
        const raw = new Uint8Array(await window.__OMBRIX__.core.invoke('echo_raw', new Uint8Array([1, 2, 3])));
        let error;
        try { await window.__OMBRIX__.core.invoke('fail'); } catch (e) { error = e; }
        return {json, raw: Array.from(raw), error};)");
    EXPECT_EQ(result["json"]["args"], (nlohmann::json{{"n", 5}}));
    EXPECT_EQ(result["json"]["headers"], (nlohmann::json{{"x-way", "message"}}));
    // The body comes back reversed, and with no ombrix-path header nothing is added after it.
    EXPECT_EQ(result["raw"], (nlohmann::json{3, 2, 1}));
    EXPECT_EQ(result["error"], "the test command failed");
}

TEST_F(Ipc, RawBytesCrossTheMessageTransportIntactInBothDirections) {
    // Only the IPC requests are refused.
    js(*window, R"(
        const real = window.fetch;
        window.fetch = (url, options) => String(url).startsWith('ombrix://localhost/__ombrix_ipc__/')
            ? Promise.reject(new TypeError('refused')) : real(url, options);
        return true;)");
    // Lengths around Base64's padding, every byte value, and answers large enough for tickets.
    for (long size : {0L, 1L, 2L, 3L, 4L, 769L, 600'001L, 17L * 1024 * 1024 + 1}) {
        // Sizes 1, 2 and 3 end in two, one and no padding characters, and 0 gives an empty text.
        SCOPED_TRACE(size);
        // Up to 100000 bytes every byte is compared, above that every 4093rd. For size 0 'last' is
        // -1, and the guard skips the check of a last byte that isn't there.
        auto result = js(*window, "const size = " + std::to_string(size) + ";" + R"(
            const answer = await window.__OMBRIX__.core.invoke('make_bytes', {size});
            const bytes = new Uint8Array(answer);
            let bad = 0;
            const step = bytes.length > 100000 ? 4093 : 1;
            for (let i = 0; i < bytes.length; i += step) if (bytes[i] !== ((i * 7 + Math.floor(i / 251)) & 0xff)) bad++;
            const last = bytes.length - 1;
            if (last >= 0 && bytes[last] !== ((last * 7 + Math.floor(last / 251)) & 0xff)) bad++;
            return {isBuffer: answer instanceof ArrayBuffer, size: bytes.length, bad};)");
        EXPECT_EQ(result, (nlohmann::json{{"isBuffer", true}, {"size", size}, {"bad", 0}}));
    }
    auto echoed = js(*window, R"(
        const body = new Uint8Array(513);
        for (let i = 0; i < body.length; i++) body[i] = (i * 13) & 0xff;
        const answer = new Uint8Array(await window.__OMBRIX__.core.invoke('echo_raw', body, {headers: {'ombrix-path': 'é'}}));
        let bad = 0;
        for (let i = 0; i < body.length; i++) if (answer[i] !== body[body.length - 1 - i]) bad++;
        return {size: answer.length, bad, tail: Array.from(answer.subarray(body.length))};)");
    // 513 reversed bytes and two for the header make 515: 'é' arrives as its UTF-8 bytes c3 a9.
    EXPECT_EQ(echoed, (nlohmann::json{{"size", 515}, {"bad", 0}, {"tail", {0xc3, 0xa9}}}));
}

TEST_F(Ipc, CorePluginsAnswerThroughTheAccessCheck) {
    auto result = js(*window, R"(
        const invoke = window.__OMBRIX__.core.invoke;
        return {
            version: await invoke('plugin:app|version'),
            name: await invoke('plugin:app|name'),
            joined: await invoke('plugin:path|join', {paths: ['a', 'b/../c', 'd.txt']}),
            base: await invoke('plugin:path|basename', {path: '/x/y/log.wpilog', ext: 'wpilog'}),
            size: await invoke('plugin:window|inner_size'),
            monitor: await invoke('plugin:window|current_monitor'),
            webviews: await invoke('plugin:webview|get_all_webviews'),
            line: window.__TEST_LINE__ === true,
        };)");
    EXPECT_EQ(result["version"], "9.8.7");
    EXPECT_EQ(result["name"], "Framework Test");
    // join also tidies the path: 'b/../c' folds to 'c'.
    EXPECT_EQ(result["joined"], "a/c/d.txt");
    // The extension is passed without its dot, yet the dot goes with it: 'log.wpilog' becomes
    // 'log'.
    EXPECT_EQ(result["base"], "log");
    EXPECT_EQ(result["size"], (nlohmann::json{{"width", 640}, {"height", 480}}));
    EXPECT_EQ(result["monitor"]["scaleFactor"], 1);
    // The work area depends on the display the test runs on, so just a positive width is asked
    // for.
    EXPECT_TRUE(result["monitor"]["workArea"]["size"]["width"].get<int>() > 0);
    EXPECT_TRUE(result["webviews"].is_array());
    EXPECT_EQ(result["line"], true);
}

TEST_F(Ipc, PagesGetTheWebProcessExtensionWhereItIsInstalled) {
    bool without = std::getenv("OMBRIX_TEST_WITHOUT_WEB_EXTENSION") != nullptr;
    // typeof gives a string even for a missing global, so the run without the extension compares
    // "undefined" instead of throwing.
    EXPECT_EQ(js(*window, "return typeof window.__ombrix_pipe__;"), without ? "undefined" : "object");
}
