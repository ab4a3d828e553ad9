/*
 * Keeps a keyed table of callbacks that drop waits: a wait adds one, removes it on completion, and
 * shutdown runs those left over.
 */
#include "base/runtime/pending_waits.hpp"

namespace ombrix::runtime::detail {

boost::asio::execution_context::id PendingWaits::id;

PendingWaits::PendingWaits(boost::asio::execution_context& context) : boost::asio::execution_context::service(context) {}

std::optional<std::uint64_t> PendingWaits::add(std::move_only_function<void()> drop) {
    std::lock_guard lock(m_mutex);
    if (m_shut_down) return std::nullopt;
    const auto key = m_next++;
    m_drops.emplace(key, std::move(drop));
    return key;
}

void PendingWaits::remove(std::uint64_t key) {
    // Declared before the lock, so what the callback holds is destroyed after the mutex is
    // released.
    std::move_only_function<void()> drop;
    std::lock_guard lock(m_mutex);
    if (auto it = m_drops.find(key); it != m_drops.end()) {
        drop = std::move(it->second);
        m_drops.erase(it);
    }
}

void PendingWaits::shutdown() {
    std::unordered_map<std::uint64_t, std::move_only_function<void()>> drops;
    {
        std::lock_guard lock(m_mutex);
        m_shut_down = true;
        // Taken out to run unlocked: a drop may need a lock whose holder is inside remove().
        drops.swap(m_drops);
    }
    for (auto& [key, drop] : drops) drop();
}

}  // namespace ombrix::runtime::detail
