#include "base/runtime/async_mutex.hpp"

namespace ombrix::runtime {

void detail::MutexCore::release(const std::shared_ptr<MutexCore>& core) {
    std::shared_ptr<AsyncMutex::Waiter> next;
    {
        std::lock_guard lock(core->mutex);
        if (core->queue.empty()) {
            core->locked = false;
            return;
        }
        next = std::move(core->queue.front());
        core->queue.pop_front();
        next->queued = false;
    }
    // The lock stays taken: it passes straight to the first waiter, so nobody can overtake it.
    std::exchange(next->complete, nullptr)(AsyncMutex::Guard(core));
}

void AsyncMutex::Guard::unlock() {
    if (auto core = std::move(m_core)) detail::MutexCore::release(core);
}

AsyncMutex::AsyncMutex() : m_core(std::make_shared<detail::MutexCore>()) {}

AsyncMutex::~AsyncMutex() {
    std::list<std::shared_ptr<Waiter>> aborted;
    {
        std::lock_guard lock(m_core->mutex);
        aborted.swap(m_core->queue);
        for (auto& waiter : aborted) waiter->queued = false;
    }
    for (auto& waiter : aborted) std::exchange(waiter->complete, nullptr)(Guard{});
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(m_core->mutex);
    if (m_core->locked) return std::nullopt;
    m_core->locked = true;
    return Guard(m_core);
}

bool AsyncMutex::acquire_or_enqueue(const std::shared_ptr<detail::MutexCore>& core, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(core->mutex);
    if (!core->locked) {
        core->locked = true;
        return true;
    }
    waiter->queued = true;
    core->queue.push_back(waiter);
    return false;
}

bool AsyncMutex::remove(const std::shared_ptr<detail::MutexCore>& core, Waiter& waiter) {
    std::lock_guard lock(core->mutex);
    if (!waiter.queued) return false;
    waiter.queued = false;
    core->queue.remove_if([&](const auto& w) { return w.get() == &waiter; });
    return true;
}

}  // namespace ombrix::runtime
