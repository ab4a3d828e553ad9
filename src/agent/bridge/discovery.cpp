#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/folders/folders.hpp"
#include "base/json/record.hpp"
#include "base/os_error.hpp"
#include "src/agent/bridge/bridge.hpp"
#include "src/agent/bridge/pipe_client.hpp"

namespace ombrix::agent::bridge {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using nlohmann::json;

namespace {

// The agent sockets in the folder, in listing order: entries whose name begins with the prefix.
Result<std::vector<std::string>> list_agent_sockets(const std::string& folder) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir) {
        if (errno == ENOENT) return std::vector<std::string>{};
        return fail(fmt::format("Couldn't find Divude windows: {}", last_os_text()));
    }
    std::vector<std::string> paths;
    while (dirent* entry = ::readdir(dir.get())) {
        std::string_view name = entry->d_name;
        if (name.starts_with(kAgentSocketPrefix)) paths.push_back(folder + "/" + std::string(name));
    }
    return paths;
}

asio::awaitable<std::optional<DiscoveredWindow>> query_pipe_info(std::string pipe, std::chrono::milliseconds limit) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    // The operator flattens the request's outcome into the variant: the timer's end comes last. The
    // timer's wait reports its end as a value, so that cancelling it once the answer is in throws
    // nothing (a thrown exception costs a console command a good part of a millisecond).
    auto outcome = co_await (socket_request(pipe, "info", json(nullptr)) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    auto* result = std::get_if<json>(&outcome);
    if (!result) co_return std::nullopt;  // an error, a transport failure, or no answer in time
    auto keys = read_info_keys(*result);
    if (!keys) co_return std::nullopt;
    co_return DiscoveredWindow{std::move(*keys), std::move(pipe), std::move(*result)};
}

}  // namespace

std::optional<InfoKeys> read_info_keys(const json& answer) {
    auto keys = ombrix::json::from_value<InfoKeys>(answer);
    if (!keys) return std::nullopt;
    return std::move(*keys);
}

void sort_windows(std::vector<DiscoveredWindow>& windows) {
    std::stable_sort(windows.begin(), windows.end(), [](const DiscoveredWindow& a, const DiscoveredWindow& b) {
        if (a.keys.focused != b.keys.focused) return a.keys.focused;
        if (a.keys.last_focused_at.has_value() != b.keys.last_focused_at.has_value())
            return a.keys.last_focused_at.has_value();
        return a.keys.last_focused_at && *a.keys.last_focused_at > *b.keys.last_focused_at;
    });
}

asio::awaitable<Result<std::vector<DiscoveredWindow>>> discover_windows(const BridgeSettings& settings) {
    std::string folder = settings.folder;
    if (folder.empty()) {
        auto found = folders::runtime_folder();
        if (!found) co_return fail(fmt::format("Couldn't find Divude windows: {}", found.error()));
        folder = found->string();
    }
    auto paths = list_agent_sockets(folder);
    if (!paths) co_return fail(paths.error());

    // Every socket is asked at once; the answers are gathered in the order they end.
    auto executor = co_await asio::this_coro::executor;
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<DiscoveredWindow>)>;
    auto channel = std::make_shared<Channel>(executor, paths->size());
    for (auto& path : *paths) {
        asio::co_spawn(executor, query_pipe_info(std::move(path), settings.query_limit),
                       [channel](std::exception_ptr, std::optional<DiscoveredWindow> window) {
                           channel->try_send(boost::system::error_code{}, std::move(window));
                       });
    }
    std::vector<DiscoveredWindow> windows;
    for (size_t i = 0; i < paths->size(); ++i) {
        auto window = co_await channel->async_receive(asio::use_awaitable);
        if (window) windows.push_back(std::move(*window));
    }
    sort_windows(windows);
    co_return windows;
}

}  // namespace ombrix::agent::bridge
