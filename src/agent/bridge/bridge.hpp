#pragma once
// The console side's way to the windows: discovering them through their agent sockets, listing
// them, and running one command in one of them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "base/result.hpp"

namespace ombrix::agent::bridge {

// A window's agent socket is this prefix followed by its window ID, in the private per-user folder.
inline constexpr std::string_view kAgentSocketPrefix = "ombrix-studio-agent-";

// A window's answer to a call: a one-line summary and an optional structured result.
struct Reply {
    std::string summary;
    std::optional<nlohmann::json> result;

    static constexpr std::string_view json_name = "Reply";
    static constexpr auto json_fields() {
        return std::tuple{json::field("summary", &Reply::summary), json::field("result", &Reply::result)};
    }
};

struct InfoKeys {
    std::string id;
    uint64_t api_version = 0;
    bool focused = false;
    std::optional<uint64_t> last_focused_at;

    static constexpr std::string_view json_name = "InfoKeys";
    static constexpr auto json_fields() {
        return std::tuple{json::field("id", &InfoKeys::id), json::field("apiVersion", &InfoKeys::api_version),
                          json::field("focused", &InfoKeys::focused),
                          json::field("lastFocusedAt", &InfoKeys::last_focused_at)};
    }
};

struct DiscoveredWindow {
    InfoKeys keys;
    std::string pipe;
    nlohmann::json answer;
};

// What the bridge needs from its surroundings; tests replace parts of it.
struct BridgeSettings {
    // The folder of the agent sockets; empty: the private per-user folder.
    std::string folder;
    // A window whose info query has not answered within this time is left out of a discovery, so
    // one stuck window cannot hold up every call that looks for the default window.
    std::chrono::milliseconds query_limit{3000};
    // How long a started desktop program may take to open its first window, and how often to look.
    std::chrono::milliseconds start_limit{60000};
    std::chrono::milliseconds start_poll{100};
    // Starts the desktop program; the default starts this executable detached.
    std::function<Status()> launch;
    // The agent API version this program speaks.
    uint64_t api_version = 0;
};

// The settings of this process: the private folder, the real launcher and the embedded API version.
BridgeSettings default_bridge_settings();

// Reads the four keys discovery needs from an info answer; none for any other shape.
std::optional<InfoKeys> read_info_keys(const nlohmann::json& answer);

// Sorts windows stably: focused first, then by last focus change, most recent first, never-focused last.
void sort_windows(std::vector<DiscoveredWindow>& windows);

// Finds the open windows of every running desktop program, in the window order.
boost::asio::awaitable<Result<std::vector<DiscoveredWindow>>> discover_windows(const BridgeSettings& settings);

boost::asio::awaitable<Result<Reply>> bridge_window_list(const BridgeSettings& settings);

// Runs the command `name` with `args` in the window with the given ID, or in the most recently
// focused window; with no window open, starts the desktop program and waits for its first window.
boost::asio::awaitable<Result<Reply>> bridge_call(const BridgeSettings& settings, std::string name,
                                                  nlohmann::json args, std::optional<std::string> window);

// Decodes a call's result value as a Reply; the error is the reader's description.
Result<Reply> read_reply(const nlohmann::json& value);

}  // namespace ombrix::agent::bridge
