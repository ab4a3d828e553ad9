/*
 * Connects a window's page to the agent clients on its socket. Listening swaps in the page's
 * channel, releases the pending requests, then starts the socket server unless the record has one.
 * The page's answers arrive as JSON arguments, are read into typed fields and go to the waiting
 * request by id.
 */
#include "src/agent/window/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"
#include "src/agent/api.hpp"
#include "src/agent/window/socket.hpp"

namespace ombrix::agent::window {

bool window_runs_command(std::string_view name) {
    const Command* command = agent_api().find(name);
    return command && !command->bridge;
}

Status agent_listen(AgentWindows& windows, std::string_view label, std::shared_ptr<PageChannel> channel,
                    boost::asio::io_context& io, WindowCommands commands) {
    auto window = agent_window(windows, label);

    // The previous page's channel goes; nothing more is sent on it.
    std::shared_ptr<PageChannel> previous =
        window->channel.with([&](std::shared_ptr<PageChannel>& slot) { return std::exchange(slot, std::move(channel)); });
    previous.reset();

    // Must follow the swap: a request is put in pending before it is sent, so one that went out on
    // the old channel is caught here; dropping first could leave it waiting for good.
    drop_pending_requests(*window);

    return window->task.with([&](std::optional<EndpointTask>& task) -> Status {
        // A server that was started keeps running across reloads.
        if (task) return {};
        // Creating the socket and starting its server under one hold of the lock: two calls at the
        // same moment can never start two servers.
        auto path = TRY(agent_socket_path(window->id));
        // On failure the task stays empty, so a later agent_listen tries again; the new channel is
        // already in place.
        auto socket = TRY(create_agent_socket(path));
        task.emplace(start_agent_socket_server(io, std::move(socket), window, std::move(commands)));
        return {};
    });
}

namespace {

template <class T>
Result<T> read_arg(const json::Value& payload, std::string_view key) {
    // A missing key, or a payload that is not an object, is read as null, so T decides whether
    // that is an error.
    static const json::Value absent;
    const json::Value* value = &absent;
    if (payload.is_object()) {
        if (auto it = payload.find(std::string(key)); it != payload.end()) value = &*it;
    }
    auto read = json::from_value<T>(*value);
    if (!read) return fail(fmt::format("invalid args `{}` for command `agent_respond`: {}", key, read.error()));
    return read;
}

}  // namespace

Result<AgentRespondArgs> read_agent_respond_args(const json::Value& payload) {
    AgentRespondArgs args;
    args.id = TRY(read_arg<std::uint64_t>(payload, "id"));
    args.result = TRY(read_arg<std::optional<json::Value>>(payload, "result"));
    args.error = TRY(read_arg<std::optional<RpcError>>(payload, "error"));
    return args;
}

void agent_respond(AgentWindows& windows, std::string_view label, AgentRespondArgs args) {
    // A label without a record gets a new one here; nothing is pending in it, so the reply is
    // dropped.
    auto window = agent_window(windows, label);
    PageReply reply = args.error ? PageReply(std::move(*args.error))
                                 : PageReply(args.result ? std::move(*args.result) : json::Value(nullptr));
    complete_pending_request(*window, args.id, std::move(reply));
}

}  // namespace ombrix::agent::window
