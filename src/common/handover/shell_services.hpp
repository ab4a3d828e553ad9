#pragma once
// What the window handlers use of the running program besides the managed state of the table: the
// runtime that runs their tasks, the window-state plugin's restore, where its file is, the product's
// web host and the program that opens URLs with the desktop. Start-up registers one of these as a
// managed state; the defaults are those of the installed program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace boost::asio {
class io_context;
}

namespace ombrix::framework {
class Window;
}

namespace ombrix::common::handover {

// The host of the product's web site; https links on it are deep links too.
inline constexpr std::string_view kProductWebHost = "ombrix.studio";

struct ShellServices {
    // Runs the tasks of the handlers (opening a log in a new window, abandoning a closed window's
    // video). Without one they run at once on the calling thread.
    boost::asio::io_context* io = nullptr;
    // The window-state plugin's restore of a window's saved state with the flags given (size 1,
    // position 2, maximized 4), under the window's state key. Failures are the plugin's and dropped.
    std::function<void(framework::Window&, std::uint32_t flags)> restore_state;
    // The window-state plugin's file: the application configuration folder joined with its file name.
    std::function<Result<std::filesystem::path>()> window_state_file;
    // The deep links that started this process, as the deep-link plugin recorded them; none by default.
    std::function<std::vector<std::string>()> startup_links;
    std::string product_web_host{kProductWebHost};
    // The program that hands a URL to the desktop's default handler, started by argument list.
    std::string launcher = "xdg-open";

    ShellServices();
};

}  // namespace ombrix::common::handover
