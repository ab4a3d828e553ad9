#pragma once
// A test application whose pages come from tests/framework/pages, and helpers that drive its pages.
// Every wait is bounded.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "tests/support/gui_test.hpp"

namespace gui {

using ombrix::framework::App;
using ombrix::framework::Window;

struct Drop {
    std::string label;
    std::vector<std::string> paths;
    double x, y;
};

struct Record {
    std::atomic<int> own_calls{0};
    std::atomic<int> navigations_refused{0};
    std::vector<std::string> window_events;
    std::vector<Drop> drops;
    std::optional<ombrix::framework::ChannelSender> kept_channel;
    std::atomic<bool> parts_started{false}, parts_ended{false};
    // Whether the last answer buffer made its answer in a memory file.
    std::atomic<bool> buffer_in_file{false};
};

App& app();
Record& record();

using gui_test::js;
using gui_test::wait_until;

// Opens a window of the test app on index.html, hidden unless asked, and waits for its page.
std::shared_ptr<Window> open_window(const std::string& label, bool visible = false);
void close_window(const std::shared_ptr<Window>& window);

// A plain HTTP server on 127.0.0.1 that answers every GET with one small page; answers its port.
int outside_server_port();

}  // namespace gui
