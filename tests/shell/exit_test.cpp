// Closing the last window ends the program: the window manager's close request reaches the window,
// the event loop ends, the program's threads are stopped and joined, and the process exits with 0.

#include <algorithm>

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
    auto ended = program.wait_for(kWorkLimit);
    ASSERT_TRUE(ended) << "the program still runs after its last window was closed";
    EXPECT_EQ(ended->code, 0);
    // The socket through which a second launch reaches this one is gone with it.
    EXPECT_FALSE(fs::exists(socket));
}

// The runtime's threads cannot all be started (each reserves its stack, and the address space is
// limited): start-up ends with one line and exit code 101, in the desktop role and in a console role.
TEST(Exit, ARuntimeThatCannotStartItsThreadsEndsStartUpWithOneLine) {
    Sandbox sandbox;
    for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"window", "list"}}) {
        SCOPED_TRACE(args.empty() ? "desktop" : "console");
        auto command = sandbox.command(args, sandbox.path("work"));
        command.args.insert(command.args.begin(), {"--as=12000000000", command.program});
        command.program = "/usr/bin/prlimit";
        command.environment.set("OMBRIX_WORKER_THREADS", "100000");
        command.out = process::Stdio::Pipe;
        command.err = process::Stdio::Pipe;
        auto output = process::run_collect(std::move(command), kWorkLimit);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->status.code, 101) << output->err;
        // The web process's own complaints, should it have started, are not the program's line.
        std::string line = output->err.substr(0, output->err.find('\n') + 1);
        EXPECT_TRUE(line.find("failed to start the async runtime: ") != std::string::npos &&
                    std::count(line.begin(), line.end(), '\n') == 1)
            << output->err;
        EXPECT_EQ(output->out, "");
    }
}

}  // namespace
}  // namespace ombrix::shell_test
