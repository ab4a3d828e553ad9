#include "base/runtime/async_mutex.hpp"

namespace ombrix::runtime {

// Completions only queue the waiter's resumption on its executor; they run under the core's lock so
// that a context shutting down at the same time either drops the waiter first or finds its
// resumption already queued, never a resumption half sent.

namespace {

// The releases of lock cores running on this thread, innermost first. Handing the lock over posts
// the waiter's resumption under the core's lock; an executor that is shutting down (a strand's
// service, for one) destroys that resumption at once, inside the post, and the guard inside it
// then releases the same core again. That second release is counted here and done by the first
// one once the core's lock is free, instead of locking it twice on one thread.
struct Releasing {
    detail::MutexCore* core;
    int pending;
    Releasing* outer;
};
thread_local Releasing* t_releasing = nullptr;

}  // namespace

void detail::MutexCore::release(const std::shared_ptr<MutexCore>& core) {
    for (auto* running = t_releasing; running; running = running->outer) {
        if (running->core == core.get()) {
            ++running->pending;
            return;
        }
    }
    Releasing mine{core.get(), 1, t_releasing};
    t_releasing = &mine;
    struct Restore {
        Releasing* outer;
        ~Restore() { t_releasing = outer; }
    } restore{mine.outer};
    while (mine.pending > 0) {
        --mine.pending;
        std::lock_guard lock(core->mutex);
        if (core->queue.empty()) {
            core->locked = false;
            continue;
        }
        auto next = std::move(core->queue.front());
        core->queue.pop_front();
        next->queued = false;
        // The lock stays taken: it passes straight to the first waiter, so nobody can overtake it.
        std::exchange(next->complete, nullptr)(AsyncMutex::Guard(core));
    }
}

void AsyncMutex::Guard::unlock() {
    if (auto core = std::move(m_core)) detail::MutexCore::release(core);
}

AsyncMutex::AsyncMutex() : m_core(std::make_shared<detail::MutexCore>()) {}

AsyncMutex::~AsyncMutex() {
    std::lock_guard lock(m_core->mutex);
    for (auto& waiter : m_core->queue) {
        waiter->queued = false;
        std::exchange(waiter->complete, nullptr)(Guard{});
    }
    m_core->queue.clear();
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

void AsyncMutex::abort_waiter(const std::shared_ptr<detail::MutexCore>& core, Waiter& waiter) {
    std::lock_guard lock(core->mutex);
    if (!waiter.queued) return;
    waiter.queued = false;
    core->queue.remove_if([&](const auto& w) { return w.get() == &waiter; });
    std::exchange(waiter.complete, nullptr)(Guard{});
}

std::move_only_function<void(AsyncMutex::Guard)> AsyncMutex::drop_waiter(const std::shared_ptr<detail::MutexCore>& core,
                                                                        Waiter& waiter) {
    std::lock_guard lock(core->mutex);
    if (!waiter.queued) return nullptr;
    waiter.queued = false;
    core->queue.remove_if([&](const auto& w) { return w.get() == &waiter; });
    return std::exchange(waiter.complete, nullptr);
}

}  // namespace ombrix::runtime
