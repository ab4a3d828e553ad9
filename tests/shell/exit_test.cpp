// Closing the last window ends the program: the window manager's close request reaches the window,
// the event loop ends, the program's threads are stopped and joined, and the process exits with 0.

#include <gtest/gtest.h>

#include "framework/plugins/single_instance/single_instance.hpp"
#include "tests/shell/program.hpp"

// Last: Xlib defines macros (Status among them) that would clash with the program's own names.
#include <X11/Xlib.h>

namespace ombrix::shell_test {
namespace {

// Asks the window to close as a window manager does when its close button is pressed.
bool request_close(const XWindow& window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = static_cast<::Window>(std::stoul(window.id, nullptr, 16));
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    bool sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
    XCloseDisplay(display);
    return sent;
}

TEST(Exit, ClosingTheLastWindowEndsTheProgramWithCodeZero) {
    Sandbox sandbox;
    sandbox.write_log("work/a.wpilog");
    Running program(sandbox.command({"a.wpilog"}, sandbox.path("work")));
    ASSERT_TRUE(program.started());
    std::vector<XWindow> shown;
    ASSERT_TRUE(wait_until([&] { return (shown = shown_windows(program.pid())).size() == 1; }));

    auto socket = sandbox.path("runtime") / plugins::single_instance::kSocketName;
    ASSERT_TRUE(fs::exists(socket));

    ASSERT_TRUE(request_close(shown[0]));
    auto ended = program.wait_for(20s);
    ASSERT_TRUE(ended) << "the program still runs after its last window was closed";
    EXPECT_EQ(ended->code, 0);
    // The socket through which a second launch reaches this one is gone with it.
    EXPECT_FALSE(fs::exists(socket));
}

}  // namespace
}  // namespace ombrix::shell_test
