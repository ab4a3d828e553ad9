#pragma once
// Waits that our own primitives keep outside Asio's queues (a receiver waiting for its reply, a
// coroutine queued for a mutex) are registered with the waiter's execution context, so that shutting
// the context down destroys them together with everything else it owns. Without this, a waiting
// coroutine would outlive its context and later be woken into a context that no longer exists.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/execution_context.hpp>

namespace ombrix::runtime::detail {

class PendingWaits final : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit PendingWaits(boost::asio::execution_context& context);

    // Registers the way to drop one wait unrun. Nothing when the context is already shut down:
    // the caller then drops the wait itself.
    std::optional<std::uint64_t> add(std::move_only_function<void()> drop);
    // The wait completed; it no longer needs dropping.
    void remove(std::uint64_t key);

private:
    void shutdown() override;

    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, std::move_only_function<void()>> m_drops;
    std::uint64_t m_next = 0;
    bool m_shut_down = false;
};

}  // namespace ombrix::runtime::detail
