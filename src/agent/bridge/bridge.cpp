/*
 * Carries agent commands to open windows of the desktop program and brings back their replies. A
 * call first settles on a window: the one whose ID was given, or else the first one discovered,
 * starting the program if none is open. It then requires the window's API version to equal the
 * caller's, sends the request over the window's pipe and turns the answer into a Reply. Discovery,
 * launch and transport failures come back as error results.
 */
#include "src/agent/bridge/bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/runtime/async_mutex.hpp"
#include "src/agent/api.hpp"
#include "src/agent/bridge/launch.hpp"
#include "src/agent/bridge/pipe_client.hpp"

namespace ombrix::agent::bridge {

namespace asio = boost::asio;
using nlohmann::json;

// Taking the version from agent_api() builds the process's description if nothing has done so yet.
BridgeSettings default_bridge_settings() {
    BridgeSettings settings;
    settings.launch = start_desktop_program;
    settings.api_version = agent_api().api_version;
    return settings;
}

Result<Reply> read_reply(const json& value) { return ombrix::json::from_value<Reply>(value); }

// The settings are held by reference across suspensions, so they must outlive the awaited
// operation.
asio::awaitable<Result<Reply>> bridge_window_list(const BridgeSettings& settings) {
    auto windows = co_await discover_windows(settings);
    if (!windows) co_return fail(windows.error());
    json list = json::array();
    for (auto& window : *windows) {
        json answer = std::move(window.answer);
        // Callers are not shown the version each window reports; the other members of its answer
        // pass through unchanged.
        if (answer.is_object()) answer.erase("apiVersion");
        list.push_back(std::move(answer));
    }
    std::string summary = windows->size() == 1 ? "1 Divude window is open."
                                               : fmt::format("{} Divude windows are open.", windows->size());
    co_return Reply{summary, json{{"windows", std::move(list)}}};
}

namespace {

// Serialises the calls that name no window, so that a burst of them starts the desktop program once.
runtime::AsyncMutex& default_window_lock() {
    static runtime::AsyncMutex lock;
    return lock;
}

asio::awaitable<Result<DiscoveredWindow>> choose_default_window(const BridgeSettings& settings) {
    // Held until this coroutine returns, through the launch and the whole wait. A second caller
    // therefore looks for windows only after the first has finished, and finds the one that it
    // opened instead of starting the program again.
    auto held = co_await default_window_lock().lock();
    auto windows = co_await discover_windows(settings);
    if (!windows) co_return fail(windows.error());
    if (!windows->empty()) co_return std::move(windows->front());

    if (!settings.launch) co_return fail("Couldn't open Divude: no way to start it");
    if (auto started = settings.launch(); !started) co_return fail(started.error());
    auto start = std::chrono::steady_clock::now();
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // The limit is tested before each pause, and time spent in discovery counts toward it. A
        // limit of zero fails straight after the launch, without another look.
        if (std::chrono::steady_clock::now() - start >= settings.start_limit)
            co_return fail(fmt::format("Divude didn't open within {} seconds",
                                       std::chrono::duration_cast<std::chrono::seconds>(settings.start_limit).count()));
        asio::steady_timer timer(executor, settings.start_poll);
        co_await timer.async_wait(asio::use_awaitable);
        windows = co_await discover_windows(settings);
        // Finding no window yet means trying again, but a failed discovery ends the wait at once.
        if (!windows) co_return fail(windows.error());
        if (!windows->empty()) co_return std::move(windows->front());
    }
}

}  // namespace

// The name, arguments and window ID are taken by value, so they live in the coroutine while it is
// suspended. A given ID must match an open window exactly; it never starts the program or falls
// back to another window.
asio::awaitable<Result<Reply>> bridge_call(const BridgeSettings& settings, std::string name, json args,
                                           std::optional<std::string> window_id) {
    DiscoveredWindow window;
    if (window_id) {
        auto windows = co_await discover_windows(settings);
        if (!windows) co_return fail(windows.error());
        auto found = std::find_if(windows->begin(), windows->end(),
                                  [&](const DiscoveredWindow& w) { return w.keys.id == *window_id; });
        if (found == windows->end())
            co_return fail(fmt::format("There's no window with the ID {}, use window_list to find open windows", *window_id));
        window = std::move(*found);
    } else {
        auto chosen = co_await choose_default_window(settings);
        if (!chosen) co_return fail(chosen.error());
        window = std::move(*chosen);
    }

    const std::string& id = window.keys.id;
    // Both mismatches are refused before anything is sent. With version 3 here, a window at 4
    // means this process is the older side and must restart, while a window at 2 means the desktop
    // program must.
    if (window.keys.api_version > settings.api_version)
        co_return fail(fmt::format("Divude was updated since this ombrix command started, restart the ombrix MCP "
                                   "server to control window {}", id));
    if (window.keys.api_version < settings.api_version)
        co_return fail(fmt::format("Window {} runs an older version of Divude, restart Divude to update it", id));

    json params{{"name", std::move(name)}, {"args", std::move(args)}};
    auto outcome = co_await socket_request(window.pipe, "call", std::move(params));
    // There are three outcomes: the window wasn't reached, it answered with an error, whose
    // message is passed on unchanged, or it returned a value. The std::get below relies on the
    // first two having returned already.
    if (auto* transport = std::get_if<TransportError>(&outcome))
        co_return fail(fmt::format("Couldn't reach window {}: {}", id, transport->text));
    if (auto* error = std::get_if<RpcError>(&outcome)) co_return fail(error->message);
    auto reply = read_reply(std::get<json>(outcome));
    if (!reply) co_return fail(fmt::format("Window {} replied with an invalid result: {}", id, reply.error()));
    co_return std::move(*reply);
}

}  // namespace ombrix::agent::bridge
