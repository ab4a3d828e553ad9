// The children that the real program starts while it has connections open (a web process for a new
// window, a simulation) hold none of them; and a camera stream closed, a download cancelled or a window
// closed after such a child started ends its connection at once, which the server sees.

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The sshd helper finds its set-up script through the test folder's name: the storage tests' one.
#pragma push_macro("OMBRIX_TEST_DIR")
#undef OMBRIX_TEST_DIR
#define OMBRIX_TEST_DIR OMBRIX_STORAGE_TEST_DIR
#include "tests/storage_sftp/sshd_server.hpp"
#pragma pop_macro("OMBRIX_TEST_DIR")

#include "tests/process_hygiene/support.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::shell_test {
// Asks the window (an X window id in hexadecimal) to close as a window manager does when its close
// button is pressed (tests/bridge_program/close_window.cpp).
bool request_close(const std::string& window_id);
}  // namespace ombrix::shell_test

namespace ombrix::hygiene_test {
namespace {

using testing::HeldDescriptor;

constexpr const char* kCameraAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n--frame\r\n";
constexpr const char* kLogAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000000\r\n\r\nWPILOG\x01\x00";

// The processes the program started since `before` was taken, waiting until one named `name` is among
// them.
std::vector<pid_t> new_processes(pid_t program, const std::vector<pid_t>& before, const std::string& name) {
    std::vector<pid_t> started;
    wait_until([&] {
        started.clear();
        bool named = false;
        for (pid_t pid : testing::descendants(program)) {
            if (std::find(before.begin(), before.end(), pid) != before.end()) continue;
            started.push_back(pid);
            named = named || testing::process_name(pid) == name;
        }
        return named;
    });
    return started;
}

TEST(ChildDescriptors, AChildStartedWhileConnectionsAreOpenHoldsNoneOfThemAndClosedOnesEnd) {
    HeldServer camera(kCameraAnswer);
    HeldServer logs(kLogAnswer);
    test::SshdServer sshd;
    sshd.start();
    const std::set<std::uint16_t> ports{camera.port(), logs.port(), sshd.port()};
    DrivenProgram driven;
    ASSERT_TRUE(driven.main) << "the main window's page did not listen";
    auto& main = driven.main;
    const auto& program = driven.program;
    const fs::path agents = driven.agents();

    // A camera stream, a download and a storage session, all open; the driver is an agent connection.
    auto stream = main->run("start_camera_stream", {{"url", camera.url("/stream.mjpg")}});
    ASSERT_TRUE(stream.contains("ok")) << stream;
    auto type = main->run("read_camera_stream", {{"id", stream["ok"]}});
    ASSERT_TRUE(type.contains("ok")) << type;
    auto download = main->run("start_log_url", {{"url", logs.url("/match.wpilog")}}, {"onEvent"});
    ASSERT_TRUE(download.contains("ok")) << download;
    json connection = {{"host", "127.0.0.1"}, {"port", sshd.port()},         {"username", test::SshdServer::kUser},
                       {"password", sshd.password()}, {"privateKey", nullptr}, {"root", sshd.root()}};
    auto listed = main->run("sftp_list", {{"connection", connection}});
    ASSERT_TRUE(listed.contains("ok")) << listed;
    ASSERT_EQ(camera.connections(), 1u);
    ASSERT_EQ(logs.connections(), 1u);
    // The program holds all four, as the listing shows them: without that the check below finds nothing.
    const auto held = testing::held_descriptors(program.pid());
    auto own = test_connections(held, ports, agents);
    ASSERT_GE(own.size(), 4u) << ::testing::PrintToString(own);
    // Whichever library made them, no socket of the program would pass to a child.
    std::vector<std::string> inheritable;
    for (const auto& descriptor : held)
        if (descriptor.target.starts_with("socket:") && !descriptor.close_on_exec) inheritable.push_back(descriptor.text());
    EXPECT_EQ(inheritable, std::vector<std::string>{});

    // A simulation, whose wrapper starts a child of its own.
    auto before = testing::descendants(program.pid());
    ASSERT_EQ(driven.start_simulation(driven.sandbox.path("work/robot"), "sleep 600 & wait"), json({{"ok", nullptr}}));
    auto simulation_processes = new_processes(program.pid(), before, "sleep");
    driven.leftovers.add(simulation_processes);

    // A new window, for which the web engine starts a web process.
    before = testing::descendants(program.pid());
    ASSERT_EQ(main->run("new_window"), json({{"ok", nullptr}}));
    auto window = drive_new_window(agents, driven.windows);
    ASSERT_TRUE(window) << "the new window's page did not listen";
    auto web_processes = new_processes(program.pid(), before, std::string(testing::kWebProcessName));

    std::vector<pid_t> children = simulation_processes;
    children.insert(children.end(), web_processes.begin(), web_processes.end());
    std::set<std::string> names;
    for (pid_t child : children) {
        names.insert(testing::process_name(child));
        SCOPED_TRACE(testing::process_name(child) + " " + std::to_string(child));
        EXPECT_EQ(test_connections(testing::held_descriptors(child), ports, agents), std::vector<std::string>{});
    }
    EXPECT_TRUE(names.contains("sleep") && names.contains("WebKitWebProces")) << ::testing::PrintToString(names);

    // Closed and cancelled after the web process started: the servers see the ends (a copy of the
    // connection held by a child would keep them open for as long as the child lives).
    EXPECT_EQ(main->run("close_camera_stream", {{"id", stream["ok"]}}), json({{"ok", nullptr}}));
    EXPECT_EQ(main->run("cancel_log_url", {{"id", download["ok"]["id"]}}), json({{"ok", nullptr}}));
    const auto deadline = Clock::now() + ombrix::testing::kWorkLimit;
    EXPECT_TRUE(camera.all_closed_by(deadline)) << "the closed camera stream is still connected";
    EXPECT_TRUE(logs.all_closed_by(deadline)) << "the cancelled download is still connected";

    // The streams of a closed window end with it.
    ASSERT_EQ(window->run("plugin:window|set_title", {{"value", "window to close"}}), json({{"ok", nullptr}}));
    auto second = window->run("start_camera_stream", {{"url", camera.url("/second.mjpg")}});
    ASSERT_TRUE(second.contains("ok")) << second;
    ASSERT_TRUE(window->run("read_camera_stream", {{"id", second["ok"]}}).contains("ok"));
    ASSERT_EQ(camera.connections(), 2u);
    std::optional<XWindow> to_close;
    ASSERT_TRUE(wait_until([&] {
        for (const auto& shown : shown_windows(program.pid()))
            if (shown.title == "window to close") to_close = shown;
        return to_close.has_value();
    }));
    ASSERT_TRUE(request_close(to_close->id));
    EXPECT_TRUE(camera.all_closed_by(Clock::now() + ombrix::testing::kWorkLimit)) << "the closed window's camera stream is still connected";
    EXPECT_EQ(main->run("stop_simulator"), json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace ombrix::hygiene_test
