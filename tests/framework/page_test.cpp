// Channels, events, window visibility, navigation and what outside pages can reach, on real web views.

#include <fstream>

#include <gtest/gtest.h>

#include "framework/native.hpp"
#include "gui.hpp"
#include "tests/support/temp_folder.hpp"

using namespace gui;

TEST(Channels, MessagesArriveInOrderWithRawFramesAsArrayBuffers) {
    auto window = open_window("w-channel");
    ASSERT_TRUE(window);
    // 202 is the 200 numbered messages, then a frame of 300000 bytes and one of three. The
    // callback resolves 'done' at the last of them; the race with a ten second timer lets the
    // script return what did arrive, so a lost message fails on the count instead of hanging the
    // call.
    auto result = js(*window, R"(
        const got = [];
        let resolveDone;
        const done = new Promise((r) => { resolveDone = r; });
        const channel = new window.__OMBRIX__.core.Channel((m) => { got.push(m); if (got.length === 202) resolveDone(); });
        await window.__OMBRIX__.core.invoke('stream', {channel, count: 200});
        await Promise.race([done, new Promise((r) => setTimeout(r, 10000))]);
        let inOrder = true;
        for (let i = 0; i < 200; i++) if (!got[i] || got[i].i !== i) inOrder = false;
        return {count: got.length, inOrder, bigIsBuffer: got[200] instanceof ArrayBuffer,
                bigSize: got[200] && got[200].byteLength, small: got[201] && Array.from(new Uint8Array(got[201]))};)");
    EXPECT_EQ(result, (nlohmann::json{{"count", 202}, {"inOrder", true}, {"bigIsBuffer", true}, {"bigSize", 300000},
                                      {"small", {1, 2, 3}}}));
    close_window(window);
}

TEST(Channels, ManyLargeFramesAtOnceAllArriveInOrder) {
    // Together their parts need more transfers than the side channel admits at one time.
    auto window = open_window("w-frames");
    ASSERT_TRUE(window);
    // The first byte of a frame must be its index in 'got', which proves the order, and the length
    // and last byte show that its end arrived. The last index is 1048582: 7340074 + 4177 =
    // 7344251, and & 0xff leaves 123. Missing frames aren't visited by forEach; they show in the
    // count. The 90 seconds given to js outlast the page's own 60, so a stall is still reported by
    // the page.
    auto result = js(*window, R"(
        const count = 48, size = 1024 * 1024 + 7;
        const got = [];
        let resolveDone;
        const done = new Promise((r) => { resolveDone = r; });
        const channel = new window.__OMBRIX__.core.Channel((m) => { got.push(m); if (got.length === count) resolveDone(); });
        await window.__OMBRIX__.core.invoke('stream_frames', {channel, count, size});
        await Promise.race([done, new Promise((r) => setTimeout(r, 60000))]);
        let bad = 0;
        got.forEach((m, i) => {
          const bytes = new Uint8Array(m);
          const last = size - 1;
          if (bytes.length !== size || bytes[0] !== i || bytes[last] !== ((last * 7 + Math.floor(last / 251)) & 0xff)) bad++;
        });
        return {count: got.length, bad};)", std::chrono::seconds(90));
    EXPECT_EQ(result, (nlohmann::json{{"count", 48}, {"bad", 0}}));
    close_window(window);
}

// Batches as the host writes them, [channel, number, cost, message] each, with one number skipped or
// out of place: the stream ends with an error after what came before the fault, and nothing after it
// reaches the callback, also not a last message that says the stream is done.
TEST(Channels, AMessageMissingOrOutOfOrderEndsTheStreamWithAnErrorAfterWhatCameBefore) {
    auto window = open_window("w-order");
    ASSERT_TRUE(window);
    // The batches go straight to the function that receives them in the page, which makes faults
    // possible that the host's own sending wouldn't produce on request. Each run makes a new
    // channel, so the numbers start over at 1, and onerror is set before delivery so that an early
    // error isn't missed. The 100 ms leave time for callbacks that run later.
    auto result = js(*window, R"(
        const deliver = window.__OMBRIX__.__channel;
        async function run(numbers) {
          const got = [];
          let error = null;
          const channel = new window.__OMBRIX__.core.Channel((m) => got.push(m));
          channel.onerror = (e) => { error = e; };
          deliver(numbers.map((n) => [channel.id, n, 256, {json: n}]));
          await new Promise((r) => setTimeout(r, 100));
          return {got, error};
        }
        return {whole: await run([1, 2, 3]), gap: await run([1, 2, 4, 5]), swapped: await run([1, 3, 2]),
                twice: await run([1, 1, 2]), late: await run([2, 3])};)");
    const nlohmann::json lost = "a message of the channel went missing or came out of order";
    EXPECT_EQ(result["whole"], (nlohmann::json{{"got", {1, 2, 3}}, {"error", nullptr}}));
    EXPECT_EQ(result["gap"], (nlohmann::json{{"got", {1, 2}}, {"error", lost}}));
    // After 1 the channel expects 2. Getting 3 ends the stream, and the 2 that follows is dropped
    // although it was the number expected.
    EXPECT_EQ(result["swapped"], (nlohmann::json{{"got", {1}}, {"error", lost}}));
    // A repeated number counts as a fault too; it isn't skipped as a duplicate.
    EXPECT_EQ(result["twice"], (nlohmann::json{{"got", {1}}, {"error", lost}}));
    // The first number must be 1, so nothing is delivered here. The empty list is written as
    // json::array() because an empty pair of braces would make null.
    EXPECT_EQ(result["late"], (nlohmann::json{{"got", nlohmann::json::array()}, {"error", lost}}));
    close_window(window);
}

TEST(Channels, TheTicketsOfLargeFramesOnAChannelThePageRefusesAreRevoked) {
    auto window = open_window("w-revoke");
    ASSERT_TRUE(window);
    auto& side = *app().impl().side_channel;
    // The app is shared by the tests, so tickets of earlier ones may still be waiting. Comparing
    // with this count, by <= and not ==, allows for those going away meanwhile.
    const auto before = side.pending();
    // No channel of the page has this number: the page refuses its frames without fetching them.
    js(*window, "await window.__OMBRIX__.core.invoke('stream_frames', {channel: '__CHANNEL__:77', count: 3, size: 1048576});");
    // The page's refusal reaches the host some time after invoke has answered, so the count is
    // polled.
    EXPECT_TRUE(wait_until([&] { return side.pending() <= before; })) << side.pending() << " tickets still wait";
    close_window(window);
}

TEST(Channels, ASendAfterTheWindowClosedReportsFailure) {
    auto window = open_window("w-kept");
    ASSERT_TRUE(window);
    // The command leaves its sender in the host's record, where it outlives both the call and the
    // window. That is what lets the test send after the close.
    js(*window, "await window.__OMBRIX__.core.invoke('keep_channel', {channel: new window.__OMBRIX__.core.Channel()});");
    ASSERT_TRUE(record().kept_channel);
    EXPECT_TRUE(record().kept_channel->send(nlohmann::json("still open")));
    close_window(window);
    // Both kinds of message are tried, JSON and raw bytes, since either must report the closed
    // window to its sender by returning false.
    EXPECT_FALSE(record().kept_channel->send(nlohmann::json("too late")));
    EXPECT_FALSE(record().kept_channel->send(ombrix::framework::Bytes{1}));
}

TEST(Events, ReachOneWindowOrAllAndTheHost) {
    auto one = open_window("w-one");
    auto two = open_window("w-two");
    ASSERT_TRUE(one && two);
    // Each page collects into its own window.got. js waits for listen to finish, so no event below
    // can be sent before its listener is there.
    const char* listen = R"(
        window.got = [];
        await window.__OMBRIX__.event.listen('ping', (e) => window.got.push(e.payload));
        return true;)";
    js(*one, listen);
    js(*two, listen);
    std::vector<nlohmann::json> host;
    // The callback holds a reference to the local vector, so it must be unlistened before this
    // test ends.
    auto id = app().listen("pong", [&](const nlohmann::json& payload) { host.push_back(payload); });

    // Four sends cover the routes: host to one window, host to all, page to host, and page to one
    // other window. Each page should end with two events and the host with one.
    app().emit_to("w-one", "ping", "only one");
    app().emit("ping", {{"to", "all"}});
    js(*two, "await window.__OMBRIX__.event.emit('pong', {from: 'two'});");
    js(*one, "await window.__OMBRIX__.event.emitTo('w-two', 'ping', 'from one');");

    auto got = [&](Window& w) { return js(w, "return window.got;"); };
    // The counts are exact, so an event that strays into the wrong window makes the wait or the
    // comparisons below fail.
    ASSERT_TRUE(wait_until([&] { return got(*one).size() == 2 && got(*two).size() == 2 && host.size() == 1; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(got(*one), (nlohmann::json{"only one", {{"to", "all"}}}));
    EXPECT_EQ(got(*two), (nlohmann::json{{{"to", "all"}}, "from one"}));
    EXPECT_EQ(host[0], (nlohmann::json{{"from", "two"}}));
    app().unlisten(id);

    // The space and the exclamation mark are outside the allowed characters, so emit rejects and
    // the script returns the text of the rejection.
    auto bad = js(*one, "try { await window.__OMBRIX__.event.emit('bad name!', 1); } catch (e) { return e; }");
    EXPECT_EQ(bad, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    close_window(one);
    close_window(two);
}

TEST(Events, WrittenAsJsonTextReachPagesInTheirMemberOrderAndTheHostParsed) {
    auto window = open_window("w-ordered");
    ASSERT_TRUE(window);
    js(*window, R"(
        window.got = [];
        await window.__OMBRIX__.event.listen('ordered', (e) => window.got.push(Object.keys(e.payload)));
        return true;)");
    std::vector<nlohmann::json> host;
    auto id = app().listen("ordered", [&](const nlohmann::json& payload) { host.push_back(payload); });
    // The members are deliberately not in alphabetical order. Parsed into nlohmann::json and
    // written again they would come out as output, path, stopped, success, so the keys seen by the
    // page show that the text was passed on as written.
    app().emit_json_text("ordered", R"({"path":"p","stopped":false,"success":true,"output":[]})");
    ASSERT_TRUE(wait_until([&] { return js(*window, "return window.got.length;") == 1 && host.size() == 1; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(js(*window, "return window.got[0];"), (nlohmann::json{"path", "stopped", "success", "output"}));
    // The host listener gets a parsed value. Comparing it doesn't depend on member order, which is
    // why the order is checked in the page.
    EXPECT_EQ(host[0], (nlohmann::json{{"path", "p"}, {"stopped", false}, {"success", true}, {"output", nlohmann::json::array()}}));
    app().unlisten(id);
    close_window(window);
}

TEST(Windows, StartHiddenAndShowWhenThePageAsks) {
    auto window = open_window("w-hidden", false);
    ASSERT_TRUE(window);
    EXPECT_EQ(js(*window, "return await window.__OMBRIX__.core.invoke('plugin:window|is_visible');"), false);
    // Bringing a window forward, as opening a log in it does, never shows it.
    window->unminimize();
    window->set_focus();
    EXPECT_EQ(js(*window, "return await window.__OMBRIX__.core.invoke('plugin:window|is_visible');"), false);
    // The page's own request is what makes the window visible; the same query before and after it
    // shows the change.
    js(*window, "await window.__OMBRIX__.core.invoke('plugin:window|show');");
    EXPECT_EQ(js(*window, "return await window.__OMBRIX__.core.invoke('plugin:window|is_visible');"), true);
    close_window(window);
    // The event must be on record by the time close_window returns, as nothing waits for it here.
    EXPECT_NE(std::find(record().window_events.begin(), record().window_events.end(), "destroyed w-hidden"),
              record().window_events.end());
}

TEST(Windows, FocusChangesReachTheWindowEventHandler) {
    auto first = open_window("w-focus-1", true);
    auto second = open_window("w-focus-2", true);
    ASSERT_TRUE(first && second);
    // The record keeps the events of the whole run, so the search relies on labels that no other
    // test here uses.
    auto seen = [](const std::string& event) {
        auto& events = record().window_events;
        return std::find(events.begin(), events.end(), event) != events.end();
    };
    // The first window must have the focus before the second takes it; otherwise there would be no
    // focus to lose and no "blurred" event to wait for.
    first->set_focus();
    ASSERT_TRUE(wait_until([&] { return seen("focused w-focus-1"); }, std::chrono::seconds(10)));
    second->set_focus();
    EXPECT_TRUE(wait_until([&] { return seen("blurred w-focus-1") && seen("focused w-focus-2"); }, std::chrono::seconds(10)));
    close_window(first);
    close_window(second);
}

TEST(Windows, AWindowOutsideTheCapabilityIsRefusedPluginCommands) {
    auto window = open_window("preview");
    ASSERT_TRUE(window);
    // The label decides: this same command succeeds for "w-hidden" above. The app's own command
    // 'echo' still answers, so the refusal concerns the plugin command and not the window as a
    // whole.
    auto result = js(*window, R"(
        let error;
        try { await window.__OMBRIX__.core.invoke('plugin:window|show'); } catch (e) { error = e; }
        return {error, own: await window.__OMBRIX__.core.invoke('echo', {})};)");
    EXPECT_EQ(result["error"], "Command plugin:window|show not allowed by ACL");
    EXPECT_EQ(result["own"]["window"], "preview");
    close_window(window);
}

TEST(Pages, ScriptsReachOnlyTheAppsTopFrame) {
    auto window = open_window("w-frames");
    ASSERT_TRUE(window);
    // The frame reports to the top page once it has loaded, which may be after open_window
    // returns, so the report is waited for before it is read.
    ASSERT_TRUE(wait_until([&] { return js(*window, "return window.frameReports.length;") == 1; }));
    auto result = js(*window, "return {top: typeof window.__OMBRIX__, frame: window.frameReports[0].ombrix,"
                              " frameLine: window.frameReports[0].line};");
    EXPECT_EQ(result, (nlohmann::json{{"top", "object"}, {"frame", "undefined"}, {"frameLine", "undefined"}}));
    close_window(window);
}

TEST(Pages, PluginInterfacesAttachBeforeTheGlobalObjectIsFrozen) {
    auto window = open_window("w-interfaces");
    ASSERT_TRUE(window);
    // Outside strict mode, assigning to a property of a frozen object is silently ignored, while
    // defineProperty throws, so the second needs the try. That fs.readDir is still a function
    // shows that the assignment had no effect.
    auto result = js(*window, R"(
        const g = window.__OMBRIX__;
        g.fs = null;
        let added = true;
        try { Object.defineProperty(g, 'extra', { value: 1 }); } catch (e) { added = false; }
        return {fs: typeof g.fs.readDir, log: typeof g.log.info, frozen: Object.isFrozen(g),
                changed: added || 'extra' in g, keys: Object.keys(g)};)");
    // Object.keys lists members in the order they were added, so this pins both the set of
    // interfaces and their order: a new plugin interface has to be entered here at its place.
    EXPECT_EQ(result, (nlohmann::json{{"fs", "function"}, {"log", "function"}, {"frozen", true}, {"changed", false},
                                      {"keys", {"core", "event", "metadata", "__channel", "__event",
                                                "clipboardManager", "deepLink", "dialog", "fs", "http", "log",
                                                "opener", "updater", "windowState"}}}));

    // The same window on an outside page gets neither the object nor its interfaces.
    std::string url = "http://127.0.0.1:" + std::to_string(outside_server_port()) + "/page.html";
    window->navigate(url);
    // Both conditions are needed: the address may change while the page is still loading, and the
    // script must run in the new document, not in the one being left.
    ASSERT_TRUE(wait_until([&] { return window->url() == url && !window->loading(); }));
    EXPECT_EQ(js(*window, "return typeof window.__OMBRIX__;"), "undefined");
    close_window(window);
}

TEST(Pages, TheNavigationHookRefusesNavigation) {
    auto window = open_window("w-nav");
    ASSERT_TRUE(window);
    // The counter runs on across tests, so the test compares with its value at the start.
    int before = record().navigations_refused.load();
    js(*window, "location.href = 'ombrix://localhost/blocked.html';");
    ASSERT_TRUE(wait_until([&] { return record().navigations_refused.load() > before; }, std::chrono::seconds(10)));
    // A new window is a second way to leave the page and must go through the same hook. More than
    // before + 1 means that this refusal was counted as well as the first.
    js(*window, "window.open('ombrix://localhost/blocked.html?new');");
    ASSERT_TRUE(wait_until([&] { return record().navigations_refused.load() > before + 1; }, std::chrono::seconds(10)));
    // After both attempts the window is still on the page it opened with.
    EXPECT_EQ(window->url(), "ombrix://localhost/index.html");
    close_window(window);
}

TEST(Pages, AnOutsidePageHasNoInterfaceAndItsForgedCallsAreRefused) {
    auto window = open_window("w-outside");
    ASSERT_TRUE(window);
    std::string url = "http://127.0.0.1:" + std::to_string(outside_server_port()) + "/page.html";
    window->navigate(url);
    ASSERT_TRUE(wait_until([&] { return window->url() == url && !window->loading(); }));
    EXPECT_EQ(js(*window, "return typeof window.__OMBRIX__;"), "undefined");

    int calls = record().own_calls.load();
    // Two ways to the host are tried with a made-up key: a request to the IPC address and a
    // message to the native handler, which exists on outside pages too. Each try has its own
    // catch, so one being blocked doesn't hide the outcome of the other.
    auto forged = js(*window, R"(
        const out = {};
        try {
            const r = await fetch('ombrix://localhost/__ombrix_ipc__/count', {method: 'POST', body: '{}',
                headers: {'Content-Type': 'application/json', 'Ombrix-Invoke-Key': 'guessed'}});
            out.fetch = r.headers.get('Ombrix-Answer') + ':' + await r.text();
        } catch (e) { out.fetch = 'blocked'; }
        try {
            out.message = JSON.parse(await window.webkit.messageHandlers.__ombrix_ipc__.postMessage(
                JSON.stringify({cmd: 'count', key: 'guessed', body: {}})));
        } catch (e) { out.message = 'blocked'; }
        return out;)");
    // WebKit may block the cross-scheme request itself; if it does reach the host, the host refuses it.
    if (forged["fetch"] != "blocked") {
        // The part before the colon is the Ombrix-Answer header and the rest is the body, a JSON
        // string, which is why the quotes belong to the expected text.
        EXPECT_EQ(forged["fetch"], "error:\"Command count not allowed by ACL\"");
    }
    EXPECT_EQ(forged["message"], (nlohmann::json{{"kind", "error"}, {"value", "Command count not allowed by ACL"}}));
    // An error text alone wouldn't show that the command didn't run; the unchanged counter does.
    EXPECT_EQ(record().own_calls.load(), calls);
    close_window(window);
}

TEST(Assets, AdmittedFilesAreServedWithRangesAndOthersAreNot) {
    ombrix::testing::TempFolder folder;
    auto path = folder / "asset-test.txt";
    ombrix::testing::write_text(path, "0123456789");
    auto other = folder / "asset-other.txt";
    ombrix::testing::write_text(other, "secret");
    // One of two files in the same folder is admitted, so the second request shows that admission
    // covers the file and not its folder.
    app().allow_asset_file(path);
    auto window = open_window("w-asset");
    ASSERT_TRUE(window);
    // The paths are absolute, so they start with a slash and can follow the host name directly.
    auto result = js(*window, "const base = 'asset://localhost';"
                              "const whole = await fetch(base + '" + path.string() + "');"
                              "const part = await fetch(base + '" + path.string() + "', {headers: {Range: 'bytes=2-5'}});"
                              "let other; try { const r = await fetch(base + '" + other.string() + "'); other = r.status; }"
                              " catch (e) { other = 'refused'; }"
                              "return {whole: await whole.text(), status: part.status, part: await part.text(),"
                              " range: part.headers.get('Content-Range'), other};");
    // Both ends of a range count: bytes=2-5 of ten bytes gives the four characters 2345, status
    // 206 and 'bytes 2-5/10'. For the file that wasn't admitted fetch itself must reject; any
    // status, even 404, would appear as a number and fail here.
    EXPECT_EQ(result, (nlohmann::json{{"whole", "0123456789"}, {"status", 206}, {"part", "2345"},
                                      {"range", "bytes 2-5/10"}, {"other", "refused"}}));
    close_window(window);
}

// A file admitted through a linked folder is served under every name of it, and a link cannot widen
// what was admitted: its neighbour stays refused under every name too.
TEST(Assets, AFileAdmittedThroughALinkedFolderIsServedUnderEachOfItsNames) {
    ombrix::testing::TempFolder folder;
    ombrix::testing::write_text(folder / "videos" / "match.mp4", "frames");
    ombrix::testing::write_text(folder / "videos" / "other.mp4", "private");
    std::filesystem::create_directory_symlink(folder / "videos", folder / "linked");
    // The file is admitted by its name through the link, while the requests below also use the
    // real folder's name.
    app().allow_asset_file(folder / "linked" / "match.mp4");
    auto window = open_window("w-asset-link");
    ASSERT_TRUE(window);
    // Fetches the names one after another and returns one entry for each, in the same order: the
    // content, a status number when the answer isn't ok, or 'refused' when fetch rejects. The
    // names are put between single quotes in the script, so they must not contain one.
    auto fetch_all = [&](const std::vector<std::filesystem::path>& names) {
        std::string list;
        for (const auto& name : names) list += (list.empty() ? "'" : ",'") + name.string() + "'";
        return js(*window, "const out = [];"
                           "for (const name of [" + list + "]) {"
                           "  try { const r = await fetch('asset://localhost' + name);"
                           "        out.push(r.ok ? await r.text() : r.status); }"
                           "  catch (e) { out.push('refused'); } }"
                           "return out;");
    };
    auto d = folder.path().string();
    // The third name reaches the same file whether its dots are folded as text or followed through
    // the link, because the link's target lies in the same folder as the link.
    EXPECT_EQ(fetch_all({d + "/linked/match.mp4", d + "/videos/match.mp4", d + "/linked/../videos/./match.mp4"}),
              (nlohmann::json{"frames", "frames", "frames"}));
    // The neighbour is refused by its linked and its real name, and so is the linked folder
    // itself, which was just part of the admitted path.
    EXPECT_EQ(fetch_all({d + "/linked/other.mp4", d + "/videos/other.mp4", d + "/linked"}),
              (nlohmann::json{"refused", "refused", "refused"}));
    close_window(window);
}
