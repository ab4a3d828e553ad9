/*
 * Turns links and launch arguments into a log, an in-app path or a sign-in event for a window.
 * Start-up links and the plugin's new-URL event both end in handle_deep_link, where read_deep_link
 * classifies the URL without side effects and the kind of result picks the route. Logs from links
 * go through open_log, which tries the last focused window before asking for a new one. A second
 * launch skips that attempt: what second_launch_log answers opens in a window of its own.
 */
#include "src/app/deep_links/deep_links.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/main_thread.hpp"
#include "framework/plugins/deep_link/deep_link.hpp"
#include "src/common/handover/handover.hpp"
#include "src/common/handover/shell_services.hpp"
#include "src/new_window/new_window.hpp"

namespace ombrix::app::deep_links {

using common::handover::emit_sign_in_link;
using common::handover::kMainLabel;
using common::handover::last_focused_label;
using common::handover::required_state;
using common::handover::set_opened_link;
using common::handover::set_opened_log;
using common::handover::ShellServices;

namespace {

const ShellServices& services_of(const framework::StateRegistry& states) {
    return required_state<ShellServices>(states, "ShellServices");
}

// Opens a new window for the log. Window creation happens on the main thread; the routing that asks
// for it does not wait for it, and a failure is dropped.
void open_log_in_new_window(framework::App& app, std::string location) {
    // The task runs after this function may have returned, so it owns the location but only refers
    // to `app`, which must still exist when the task runs.
    post_to_main([&app, location = std::move(location)]() mutable {
        (void)new_window::create_window(app, LogLocation{LogLocation::Kind::Url, std::move(location)}, std::nullopt);
    });
}

void on_deep_link_urls(framework::App& app, const nlohmann::json& payload) {
    if (auto url = last_deep_link(payload)) handle_deep_link(app, *url);
}

}  // namespace

std::optional<std::string> find_url_param(std::string_view query) {
    for (auto& [key, value] : parse_form_urlencoded(query))
        if (key == "url") return std::move(value);
    return std::nullopt;
}

DeepLink read_deep_link(const Url& url, std::string_view product_web_host) {
    const auto& host = url.host();
    // A link without a `url` pair still counts as OpenLog, with an empty location, and is not
    // ignored.
    auto open = [&] { return OpenLog{find_url_param(url.query().value_or("")).value_or("")}; };
    if (url.scheme() == "https" && host && *host == product_web_host) {
        if (url.path() == "/open") return open();
        return OpenLink{url.path()};
    }
    if (url.scheme() == kDeepLinkScheme && host) {
        if (*host == "sign-in") return SignInLink{url.href()};
        if (*host == "logs" || *host == "runs" || *host == "shared") return OpenLink{fmt::format("/{}{}", *host, url.path())};
        if (*host == "open") return open();
    }
    return std::monostate{};
}

std::optional<Url> last_deep_link(const nlohmann::json& payload) {
    if (!payload.is_array()) return std::nullopt;
    std::optional<Url> last;
    for (const auto& element : payload) {
        if (!element.is_string()) return std::nullopt;
        auto url = Url::parse(element.get<std::string>());
        if (!url) return std::nullopt;
        last = std::move(*url);
    }
    return last;
}

std::optional<std::optional<LogLocation>> second_launch_log(const std::vector<std::string>& args,
                                                            const std::string& cwd) {
    // The outer optional says whether a window opens, the inner one whether it gets a log; here
    // the outer is set and the inner empty.
    if (args.size() < 2) return std::optional<LogLocation>();
    const std::string& argument = args[1];
    // A link of the program's own scheme belongs to the deep-link plugin's pass, which reads it as a
    // URL: in any letter case and with surrounding spaces. Compared only as written, "OMBRIX://..." would
    // be handled a second time here, as a file name.
    if (argument.starts_with("ombrix://")) return std::nullopt;
    if (auto url = Url::parse(argument); url && url->scheme() == kDeepLinkScheme) return std::nullopt;
    if (is_http_url(argument)) return std::optional<LogLocation>(LogLocation{LogLocation::Kind::Url, argument});
    // An absolute argument replaces the folder: with cwd /home/a, run.log becomes /home/a/run.log,
    // while /tmp/run.log stays as it is.
    auto path = std::filesystem::path(cwd) / argument;
    return std::optional<LogLocation>(LogLocation{LogLocation::Kind::Path, path.string()});
}

bool offer_log_to_last_focused(framework::AppHandle& app, const framework::StateRegistry& states,
                               const std::string& location) {
    std::string label = last_focused_label(states);
    if (!app.window(label)) return false;
    // A window with no entry yet counts as showing no source.
    if (required_state<common::WindowHasSource>(states, "WindowHasSource").get(label).value_or(false)) return false;
    if (required_state<common::OpenedLog>(states, "OpenedLog").get(label)) return false;
    set_opened_log(app, states, label, LogLocation{LogLocation::Kind::Url, location});
    if (auto window = app.window(label)) {
        window->unminimize();
        window->set_focus();
    }
    return true;
}

void open_log(framework::App& app, std::string location) {
    // The location is moved only after the offer is refused; the offer takes it by reference and
    // leaves it intact for the new window.
    if (!offer_log_to_last_focused(app, app.states(), location)) open_log_in_new_window(app, std::move(location));
}

void handle_deep_link(framework::App& app, const Url& url) {
    auto link = read_deep_link(url, services_of(app.states()).product_web_host);
    // std::monostate matches none of these branches, so an ignored link ends here silently.
    if (auto* log = std::get_if<OpenLog>(&link)) open_log(app, std::move(log->location));
    else if (auto* in_app = std::get_if<OpenLink>(&link)) set_opened_link(app, app.states(), std::move(in_app->path));
    else if (auto* sign_in = std::get_if<SignInLink>(&link)) emit_sign_in_link(app, sign_in->url);
}

Status run_setup(framework::App& app, std::optional<LogLocation> log) {
    auto main = app.find_window(kMainLabel);
    if (!main) return fail("the main window was not created");
    new_window::size_window(*main, new_window::Restore::Saved);
    // While `main` still holds this log, offer_log_to_last_focused refuses it, so a log link
    // arriving then opens a new window and does not replace the log.
    if (log) set_opened_log(app, app.states(), std::string(kMainLabel), std::move(*log));
    // The listener comes first, so a link handed over while the start-up links are read is not lost.
    app.listen(std::string(plugins::deep_link::kNewUrlEvent),
               [&app](const nlohmann::json& payload) { on_deep_link_urls(app, payload); });
    const auto& services = services_of(app.states());
    if (services.startup_links) {
        auto links = services.startup_links();
        // Only the last link is tried; if it does not parse, the earlier ones are not used
        // instead.
        if (!links.empty())
            if (auto url = Url::parse(links.back())) handle_deep_link(app, *url);
    }
    return {};
}

void on_second_instance(framework::App& app, std::vector<std::string> args, std::string cwd) {
    auto log = second_launch_log(args, cwd);
    if (!log) return;
    (void)new_window::create_window(app, std::move(*log), std::nullopt);
}

}  // namespace ombrix::app::deep_links
