/*
 * Builds one application for the whole test process and gives the tests its windows, its event log
 * and a small HTTP server. The first call to app() builds the App, with handle answering the bare
 * command names the pages call. What handle and the window callbacks see goes into the shared
 * Record, which tests read back while wait_until runs. Commands that stream data take their
 * channel or parts from the call first, then move the call into a detached thread that sends and
 * answers last.
 */
#include "gui.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/main_thread.hpp"
#include "framework/acl.hpp"
#include "framework/answer_buffer.hpp"
#include "framework/web_extension/memfd.hpp"
#include "framework/plugins/page_interfaces/page_interfaces.hpp"

namespace gui {

using namespace ombrix::framework;
using ombrix::UniqueFd;

namespace {

// The capability of the test app: the commands the tests call, for the labels "main" and "w-*".
ResolvedCapability test_capability() {
    ResolvedCapability c;
    ResolvedEntry entry;
    entry.windows = {*LabelPattern::create("main"), *LabelPattern::create("w-*")};
    // The keys are plugin commands only; the names that handle answers, such as echo, are not
    // among them. All of them share one entry, so each is allowed for the same two label patterns.
    for (const char* key : {"plugin:window|show", "plugin:window|close", "plugin:window|inner_size",
                            "plugin:window|current_monitor", "plugin:window|is_visible", "plugin:window|title",
                            "plugin:window|set_title", "plugin:window|scale_factor", "plugin:window|nonexistent",
                            "plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                            "plugin:event|emit_to", "plugin:path|join", "plugin:path|resolve_directory",
                            "plugin:path|basename", "plugin:app|version", "plugin:app|name",
                            "plugin:webview|get_all_webviews", "plugin:nothere|anything"})
        c.allowed[key] = {entry};
    return c;
}

// Byte i is (i * 7 + i / 251) mod 256. The division keeps the bytes from repeating every 256: byte
// 0 is 0 and byte 1 is 7, but byte 256 is 1793 mod 256 = 1. A piece put 256 bytes off its place
// therefore shows up in a comparison. The sequence repeats after 64256 bytes.
Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t((i * 7 + i / 251) & 0xff);
    return bytes;
}

// Returns true for each name it knows, even when the answer is an error or comes later from a
// thread, and false for other names. The call is counted on entry and the count taken back for an
// unknown name.
bool handle(CommandCall call) {
    record().own_calls++;
    const auto& name = call.name();
    if (name == "echo") {
        nlohmann::json headers = nlohmann::json::object();
        for (auto& [k, v] : call.headers())
            if (k.starts_with("x-") || k.starts_with("ombrix-")) headers[k] = v;
        call.answer_json({{"args", *call.json()}, {"headers", headers}, {"window", call.window_label()}});
    } else if (name == "echo_raw") {
        // The comma answers the call and then yields true, so a refused call still counts as
        // handled.
        if (!call.is_raw()) return call.answer_error("expected bytes"), true;
        Bytes bytes = call.take_bytes();
        // Only the body is reversed, as the header is appended afterwards: a body of 1 2 3 with
        // the header "ab" gives 3 2 1 a b.
        std::reverse(bytes.begin(), bytes.end());
        auto header = call.header("ombrix-path");
        if (header) bytes.insert(bytes.end(), header->begin(), header->end());
        call.answer_raw(std::move(bytes));
    } else if (name == "make_bytes") {
        call.answer_raw(pattern((*call.json())["size"].get<std::size_t>()));
    } else if (name == "make_in_buffer") {
        // The pattern written into the call's answer buffer in pieces of a little over 1 MiB.
        auto size = (*call.json())["size"].get<std::size_t>();
        auto bytes = pattern(size);
        AnswerBuffer buffer(call);
        record().buffer_in_file = buffer.in_file();
        // The odd byte keeps pieces off the 1 MiB boundaries, and min cuts the last one: 2097152
        // bytes go as 1048577 and then 1048575.
        for (std::size_t at = 0; at < size; at += (1 << 20) + 1)
            if (!buffer.append(std::span(bytes).subspan(at, std::min<std::size_t>((1 << 20) + 1, size - at))))
                return call.answer_error("no memory for the answer"), true;
        call.answer(buffer.answer());
    } else if (name == "ordered") {
        // Passed as text because nlohmann::json sorts object keys by default; built as a value,
        // alpha would come before zeta.
        call.answer(Answer::json_text(R"({"zeta":1,"alpha":[{"b":true,"a":"é"}]})"));
    } else if (name == "not_utf8") {
        // Outside text that isn't UTF-8, as a result, an error, written JSON text, channel messages and an
        // event's payload.
        const auto& how = (*call.json())["how"].get_ref<const std::string&>();
        // The bytes 0xff and 0xfe occur in no valid UTF-8. A json value holds such a string
        // without complaint, but its dump() throws on it by default.
        if (how == "result") return call.answer_json({{"path", "/tmp/\xff/x.png"}}), true;
        if (how == "error") return call.answer_error("Couldn't save /tmp/\xff/x.png: gone"), true;
        if (how == "text") return call.answer(Answer::json_text("{\"path\":\"/tmp/\xfe\"}")), true;
        if (how == "event") {
            app().emit("not-utf8", {{"path", "/tmp/\xff"}});
            app().emit_json_text("not-utf8", "{\"path\":\"/tmp/\xfe\"}");
            return call.answer_json(nullptr), true;
        }
        auto id = channel_id_of((*call.json())["channel"]);
        if (!id) return call.answer_error("no channel"), true;
        call.channel(*id).send(nlohmann::json{{"path", "/tmp/\xff"}});
        call.channel(*id).send(RawJson{"{\"path\":\"/tmp/\xfe\"}"});
        call.answer_json(nullptr);
    } else if (name == "fail") {
        call.answer_error("the test command failed");
    } else if (name == "drop") {
        // Accepted, then dropped without an answer.
    } else if (name == "stream") {
        auto id = channel_id_of((*call.json())["channel"]);
        if (!id) return call.answer_error("no channel"), true;
        int count = (*call.json())["count"].get<int>();
        auto sender = call.channel(*id);
        // A send can wait until the page takes what is in flight, so the sends run on their own
        // thread and handle returns at once. The sender is made before the call is moved away, and
        // the answer follows the last of the count + 2 messages.
        std::thread([sender, count, call = std::move(call)] {
            for (int i = 0; i < count; ++i) sender.send(nlohmann::json{{"i", i}});
            sender.send(pattern(300000));
            sender.send(Bytes{1, 2, 3});
            call.answer_json(nullptr);
        }).detach();
    } else if (name == "stream_frames") {
        // Large frames, each marked with its number in its first byte.
        auto id = channel_id_of((*call.json())["channel"]);
        if (!id) return call.answer_error("no channel"), true;
        int count = (*call.json())["count"].get<int>();
        auto size = (*call.json())["size"].get<std::size_t>();
        auto sender = call.channel(*id);
        std::thread([sender, count, size, call = std::move(call)] {
            for (int i = 0; i < count; ++i) {
                Bytes frame = pattern(size);
                // The mark wraps at 256, so frame 256 carries 0 again.
                frame[0] = std::uint8_t(i);
                sender.send(std::move(frame));
            }
            call.answer_json(nullptr);
        }).detach();
    } else if (name == "keep_channel") {
        auto id = channel_id_of((*call.json())["channel"]);
        if (!id) return call.answer_error("no channel"), true;
        // The sender outlives its call, which is answered right away; a test can send on it later.
        // A second keep_channel replaces it.
        record().kept_channel = call.channel(*id);
        call.answer_json(nullptr);
    } else if (name == "make_parts") {
        // The pattern in parts of `part` bytes, the page told to expect `expected`: a shorter answer
        // ends as a damaged log does, a longer one outgrows the array made for it.
        auto size = (*call.json())["size"].get<std::size_t>();
        auto expected = (*call.json())["expected"].get<std::size_t>();
        auto part = (*call.json())["part"].get<std::size_t>();
        auto parts = call.raw_parts();
        // Without parts the whole pattern goes as one raw answer, and `expected` and `part` play
        // no role.
        if (!parts) return call.answer_raw(pattern(size)), true;
        std::thread([call = std::move(call), parts, size, expected, part] {
            Bytes bytes = pattern(size);
            // With size 10 and part 4 the offsets are 0, 4 and 8 and the lengths 4, 4 and 2.
            // `part` must be above zero for the loop to advance.
            for (std::size_t at = 0; at < size; at += part) {
                auto length = std::min(part, size - at);
                if (!parts->send(at, std::span(bytes.data() + at, length), expected))
                    return void(call.answer_error("a part was refused"));
            }
            if (!parts->finish()) return void(call.answer_error("the parts were not taken"));
            // Carries the size really sent, which may differ from the `expected` given with each
            // part.
            call.answer(Answer::raw_parts(size));
        }).detach();
    } else if (name == "endless_parts") {
        auto parts = call.raw_parts();
        if (!parts) return call.answer_error("no parts"), true;
        std::thread([call = std::move(call), parts] {
            Bytes bytes = pattern(1 << 20);
            record().parts_started = true;
            // The same 1 MiB goes to offset 0 each time; a refused send ends the loop early. The
            // flags around it are atomic because this thread sets them while a test may be
            // reading.
            for (int i = 0; i < 100000; ++i)
                if (!parts->send(0, bytes, bytes.size()))
                    break;
            record().parts_ended = true;
            call.answer_error("ended");
        }).detach();
    } else if (name == "count") {
        // Includes this call, which was counted on entry.
        call.answer_json(record().own_calls.load());
    } else {
        record().own_calls--;
        return false;
    }
    return true;
}

std::unique_ptr<App> build() {
    // The final 0 keeps a value already set in the environment.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    AppBuilder builder;
    builder.info({"Framework Test", "9.8.7", "studio.ombrix.test"})
        .assets(folder_assets(OMBRIX_TEST_DIR "/pages"))
        .website_data(std::nullopt)
        .capability(test_capability())
        .page_line("\nwindow.__TEST_LINE__ = true;")
        .command_handler(handle)
        .on_navigation([](Window&, const std::string& url) {
            if (url.find("blocked") == std::string::npos) return true;
            record().navigations_refused++;
            return false;
        })
        .on_window_event([](Window& window, const WindowEvent& event) {
            if (event.kind == WindowEvent::Kind::Destroyed) record().window_events.push_back("destroyed " + window.label());
            if (event.kind == WindowEvent::Kind::Focused)
                record().window_events.push_back((event.focused ? "focused " : "blurred ") + window.label());
            if (event.kind == WindowEvent::Kind::DragDrop)
                record().drops.push_back({window.label(), event.paths, event.x, event.y});
        });
    // The same tests run once more with pages left to the transports that need no extension.
    if (std::getenv("OMBRIX_TEST_WITHOUT_WEB_EXTENSION")) builder.web_extensions(std::nullopt);
    for (const auto& interface : ombrix::plugins::page_interfaces::global_interfaces())
        builder.page_interface(std::string(interface.script));
    auto app = builder.build();
    if (!app) {
        // The failure is recorded first so the reason is printed; app() must return a reference,
        // so there is no way to go on without an App.
        ADD_FAILURE() << app.error();
        std::abort();
    }
    return std::move(*app);
}

}  // namespace

App& app() {
    static std::unique_ptr<App> instance = build();
    return *instance;
}

// Lives as long as the process and is not reset here between tests, so a test clears what it
// reads, as FileDrop does with drops, or compares with an earlier value.
Record& record() {
    static Record r;
    return r;
}

// Returns null if the window can't be created. A page that doesn't load fails the test too, but
// the window is still returned.
std::shared_ptr<Window> open_window(const std::string& label, bool visible) {
    WindowConfig config;
    config.label = label;
    config.title = "test " + label;
    config.width = 640;
    config.height = 480;
    config.visible = visible;
    auto window = app().create_window(config);
    if (!window) {
        ADD_FAILURE() << window.error();
        return nullptr;
    }
    EXPECT_TRUE(gui_test::wait_for_page(**window)) << "the page of " << label << " did not load";
    return *window;
}

// Accepts null and closed windows, so a teardown can call it after a setup that stopped early. The
// wait is bounded and its result unused.
void close_window(const std::shared_ptr<Window>& window) {
    if (!window || !window->is_open()) return;
    window->close();
    wait_until([&] { return !window->is_open(); });
}

// The server starts on the first call, and later calls give the same port. Port 0 in bind lets the
// kernel choose a free one, which getsockname reads back. Since listen comes before the thread
// starts, an early connection queues until accept.
int outside_server_port() {
    static int port = [] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(fd, 16);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        std::thread([fd] {
            while (true) {
                int client = accept(fd, nullptr, nullptr);
                if (client < 0) return;
                // The request is read and ignored; closing a socket with unread data can reset the
                // connection and lose the response.
                char buffer[4096];
                (void)!recv(client, buffer, sizeof buffer, 0);
                std::string body = "<!doctype html><html><body>an outside page</body></html>";
                std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body;
                (void)!send(client, response.data(), response.size(), MSG_NOSIGNAL);
                close(client);
            }
        }).detach();
        return int(ntohs(address.sin_port));
    }();
    return port;
}

}  // namespace gui
