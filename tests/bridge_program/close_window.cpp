// Sends a window the close request of the X window protocol.

#include <X11/Xlib.h>

#include <string>

namespace ombrix::shell_test {

// Asks the window to close as a window manager does when the user clicks its close button.
bool request_close(const std::string& window_id) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Window window = static_cast<Window>(std::stoul(window_id, nullptr, 16));
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XFlush(display);
    XCloseDisplay(display);
    return sent;
}

}  // namespace ombrix::shell_test
