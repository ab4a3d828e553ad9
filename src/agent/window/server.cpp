#include "src/agent/window/server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/agent/window/connection.hpp"
#include "src/agent/window/registry.hpp"
#include "src/agent/window/socket.hpp"

namespace ombrix::agent::window {

namespace asio = boost::asio;
using Protocol = asio::local::stream_protocol;

// A failure to accept that would come back at once (no descriptors left, no memory) is retried after
// this pause, so that it cannot keep a runtime thread busy.
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// Shared by the server's coroutine, which owns it, and the handles, which only watch it: the
// strand on which the coroutine runs and the signal that cancels it there.
struct EndpointTask::State {
    explicit State(asio::io_context& io) : strand(asio::make_strand(io)) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::cancellation_signal abort;
    bool aborted = false;
};

void EndpointTask::abort() const {
    auto state = m_state.lock();
    if (!state) return;
    // The signal belongs to the strand on which the server runs; emitting it anywhere else would race
    // with the operation it cancels.
    asio::post(state->strand, [state] {
        state->aborted = true;
        state->abort.emit(asio::cancellation_type::terminal);
    });
}

namespace {

// Removes the socket file when the server ends, however it ends: abort, or the runtime dropping
// the coroutine at shutdown.
class SocketFileGuard {
public:
    explicit SocketFileGuard(AgentSocket socket) : m_socket(std::move(socket)), m_owner(true) {}
    SocketFileGuard(SocketFileGuard&& other) noexcept
        : m_socket(std::move(other.m_socket)), m_owner(std::exchange(other.m_owner, false)) {}
    SocketFileGuard& operator=(SocketFileGuard&&) = delete;
    ~SocketFileGuard() {
        if (m_owner) remove_agent_socket_file(m_socket);
    }
    UniqueFd& fd() { return m_socket.fd; }

private:
    AgentSocket m_socket;
    bool m_owner;
};

bool is_same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

// The parameters live in the coroutine's frame from the moment it is made, so the socket file goes
// with the frame even when the runtime drops the server before it ever ran.
asio::awaitable<void> serve(std::shared_ptr<EndpointTask::State> state, SocketFileGuard guard,
                            std::shared_ptr<AgentWindow> window, WindowCommands commands) {
    auto& io = static_cast<asio::io_context&>(state->strand.context());
    Protocol::acceptor acceptor(state->strand);
    boost::system::error_code error;
    acceptor.assign(Protocol(), guard.fd().get(), error);
    if (error) co_return;
    // The acceptor now closes the descriptor; the guard keeps only the file's identity.
    guard.fd().release();
    asio::steady_timer pause(state->strand);

    // The server accepts until the backlog is empty and only then waits. The wait reports only new
    // arrivals, so a client that was already queued when an accept failed, or that came in beside
    // another, would otherwise wait for the next client to arrive.
    while (!state->aborted) {
        // accept4 gives the connection close-on-exec at once, with no moment in which a child process
        // could inherit it.
        const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int accept_error = errno;
            if (accept_error == EINTR || accept_error == ECONNABORTED) continue;
            if (accept_error == EAGAIN || accept_error == EWOULDBLOCK) {
                auto [wait_error] =
                    co_await acceptor.async_wait(Protocol::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
                if (state->aborted || wait_error == asio::error::operation_aborted) break;
                if (!wait_error) continue;
            }
            pause.expires_after(kAcceptRetryPause);
            auto [pause_error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            if (pause_error) break;
            continue;
        }
        Protocol::socket client(io);
        client.assign(Protocol(), fd, error);
        if (error) {
            ::close(fd);
            continue;
        }
        // Only the user who runs the window may drive it; anyone else is closed without a word.
        if (!is_same_user(fd)) continue;
        asio::co_spawn(io, agent_connection_loop(std::move(client), window, commands), asio::detached);
    }
}

}  // namespace

EndpointTask start_agent_socket_server(asio::io_context& io, AgentSocket socket, std::shared_ptr<AgentWindow> window,
                                       WindowCommands commands) {
    auto state = std::make_shared<EndpointTask::State>(io);
    EndpointTask handle{std::weak_ptr(state)};
    auto slot = state->abort.slot();
    // The completion keeps the state, and with it the signal that the slot belongs to, until the
    // coroutine has fully finished.
    asio::co_spawn(state->strand, serve(state, SocketFileGuard(std::move(socket)), std::move(window), std::move(commands)),
                   asio::bind_cancellation_slot(slot, [state](std::exception_ptr) {}));
    return handle;
}

}  // namespace ombrix::agent::window
