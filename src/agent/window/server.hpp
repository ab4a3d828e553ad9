#pragma once
// The socket server of one window: accepts clients of the same user on the window's agent socket and
// gives each its own connection task. It never ends by itself; aborting its task, or stopping the
// runtime, ends it and removes the socket file. Connections already started go on until their
// clients leave.

#include <functional>
#include <memory>
#include <string_view>

namespace boost::asio {
class io_context;
}

namespace ombrix::agent::window {

struct AgentWindow;
struct AgentSocket;

// Answers whether a command name is one that windows run (the bridge answers the others itself).
using WindowCommands = std::function<bool(std::string_view name)>;

// The handle of a running server, kept in its window's record.
class EndpointTask {
public:
    struct State;
    explicit EndpointTask(std::weak_ptr<State> state) : m_state(std::move(state)) {}

    // Asks the server to end. The request is carried out on the server's own executor, so it may be
    // made from any thread, also after the server has ended. It does not wait.
    void abort() const;
    // True until the server has ended.
    bool running() const { return !m_state.expired(); }

private:
    std::weak_ptr<State> m_state;
};

// Starts the server on the runtime with the listening socket that create_agent_socket made.
EndpointTask start_agent_socket_server(boost::asio::io_context& io, AgentSocket socket,
                                       std::shared_ptr<AgentWindow> window, WindowCommands commands);

}  // namespace ombrix::agent::window
