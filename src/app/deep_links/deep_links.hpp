#pragma once
// Where logs and in-app links from outside a page go: the log named on the command line, deep links
// that start the program or reach it while it runs, and the arguments of a second launch. Also the
// setup hook that the framework runs once the application is built.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/url/url.hpp"
#include "framework/app.hpp"
#include "src/common/window_state.hpp"

namespace ombrix::app::deep_links {

using common::LogLocation;

inline constexpr std::string_view kDeepLinkScheme = "ombrix";

// The setup hook: restores `main`'s saved geometry, hands it the command line's log, listens for deep
// links and handles the last link that started the process.
Status run_setup(framework::App& app, std::optional<LogLocation> log);

// The single-instance callback: the first argument after the program path opens in a new window
// (a link of the program's own scheme is left to the deep-link plugin's pass).
void on_second_instance(framework::App& app, std::vector<std::string> args, std::string cwd);

// What a deep link asks for.
struct OpenLog {
    std::string location;
    friend bool operator==(const OpenLog&, const OpenLog&) = default;
};
struct OpenLink {
    std::string path;
    friend bool operator==(const OpenLink&, const OpenLink&) = default;
};
struct SignInLink {
    std::string url;
    friend bool operator==(const SignInLink&, const SignInLink&) = default;
};
using DeepLink = std::variant<std::monostate, OpenLog, OpenLink, SignInLink>;

// The first `url` pair of the form-encoded query, decoded.
std::optional<std::string> find_url_param(std::string_view query);

// The deep-link grammar; std::monostate for a link that is ignored.
DeepLink read_deep_link(const Url& url, std::string_view product_web_host);

// The payload of `deep-link://new-url`: the last of its URLs, or none for an empty, malformed or
// partly unparsable list.
std::optional<Url> last_deep_link(const nlohmann::json& payload);

// What a second launch opens: none for a link of the program's scheme (the deep-link plugin's pass
// handles it); otherwise a new window with no log (no argument), a Url log, or a Path log joined to
// the launch's working folder.
std::optional<std::optional<LogLocation>> second_launch_log(const std::vector<std::string>& args,
                                                            const std::string& cwd);

// Routes a log from a deep link: to the last focused window when it is open, shows no source and
// holds no untaken log (then it is un-minimized and focused); otherwise to a new window.
void open_log(framework::App& app, std::string location);
// Its first half: hands the log to the last focused window when that window can take it and answers
// true; false when a new window must open for it.
bool offer_log_to_last_focused(framework::AppHandle& app, const framework::StateRegistry& states,
                               const std::string& location);

void handle_deep_link(framework::App& app, const Url& url);

}  // namespace ombrix::app::deep_links
