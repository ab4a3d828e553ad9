#pragma once
// Coroutine helpers on the runtime: awaiting blocking work and spawning tasks with their failures caught.

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/pending_waits.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/task.hpp"

namespace ombrix::runtime {

namespace asio = boost::asio;

// Runs fn on pool and resumes the awaiting coroutine on its own executor with fn's outcome (see
// BlockingPool::spawn): `auto bytes = co_await blocking(pool, [&] { return read(path); });`.
template <class F>
asio::awaitable<TaskResult<std::invoke_result_t<F&>>> blocking(BlockingPool& pool, F fn) {
    using R = TaskResult<std::invoke_result_t<F&>>;
    auto initiate = [&pool](auto handler, F fn) {
        using Handler = decltype(handler);
        // The tracked executor keeps the context from running out of work while the job runs.
        asio::any_io_executor executor =
            asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // The job may outlive the awaiting coroutine's context: shutting the context down drops
        // the handler (and the coroutine with it), and the job's outcome then goes nowhere.
        struct Slot {
            std::mutex mutex;
            std::optional<Handler> handler;
            // Held here, not by the job, so that it is released with the handler.
            std::optional<asio::any_io_executor> executor;
        };
        auto slot = std::make_shared<Slot>();
        slot->handler.emplace(std::move(handler));
        slot->executor.emplace(executor);
        auto& pending = asio::use_service<detail::PendingWaits>(asio::query(executor, asio::execution::context));
        const auto key = pending.add([weak = std::weak_ptr(slot)] {
            if (auto slot = weak.lock()) {
                std::optional<Handler> dropped;
                std::optional<asio::any_io_executor> dropped_executor;
                std::lock_guard lock(slot->mutex);
                if (slot->handler) {
                    dropped.emplace(std::move(*slot->handler));
                    slot->handler.reset();
                }
                dropped_executor.swap(slot->executor);
            }
        });
        if (!key) return;
        pool.spawn(std::move(fn), [slot, &pending, key = *key](R result) mutable {
            // Posting under the slot's lock, with the wait still registered until the executor is
            // released: a shutdown at the same time waits for the lock and then finds the resumption
            // queued in the context, which destroys it, instead of freeing the context mid-post.
            std::lock_guard lock(slot->mutex);
            if (!slot->handler) return;
            asio::post(*slot->executor, [handler = std::move(*slot->handler), result = std::move(result)]() mutable {
                std::move(handler)(std::move(result));
            });
            slot->handler.reset();
            slot->executor.reset();
            pending.remove(key);
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(std::move(initiate),
                                                                                     asio::use_awaitable, std::move(fn));
}

// The same on the blocking pool of the runtime whose worker runs the coroutine.
template <class F>
asio::awaitable<TaskResult<std::invoke_result_t<F&>>> blocking(F fn) {
    Runtime* runtime = Runtime::current();
    if (!runtime) throw std::logic_error("blocking work awaited outside the runtime's workers");
    co_return co_await blocking(runtime->blocking_pool(), std::move(fn));
}

namespace detail {

// Hands a task's outcome to its callback exactly once; a task destroyed before it ended (its
// context was shut down) reports "task {} was cancelled".
template <class R, class Done>
class Completion {
public:
    Completion(std::uint64_t id, Done done) : m_id(id), m_done(std::move(done)) {}
    Completion(Completion&& other) noexcept
        : m_id(other.m_id), m_done(std::move(other.m_done)), m_pending(std::exchange(other.m_pending, false)) {}
    Completion(const Completion&) = delete;
    Completion& operator=(const Completion&) = delete;
    Completion& operator=(Completion&&) = delete;
    ~Completion() {
        if (m_pending) m_done(R(fail(task_cancelled_text(m_id))));
    }
    void operator()(R result) {
        if (!m_pending) return;
        m_pending = false;
        m_done(std::move(result));
    }
    std::uint64_t id() const { return m_id; }

private:
    std::uint64_t m_id;
    Done m_done;
    bool m_pending = true;
};

template <class T, class Done>
asio::awaitable<void> run_task(asio::awaitable<T> task, Completion<TaskResult<T>, Done> done) {
    using R = TaskResult<T>;
    std::exception_ptr error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            done(R{});
        } else {
            done(R(co_await std::move(task)));
        }
        co_return;
    } catch (...) {
        error = std::current_exception();
    }
    done(R(fail(task_failure_text(done.id(), error))));
}

void report_detached_failure(const std::string& text);

}  // namespace detail

namespace detail {
// Accepts an executor or an execution context (io_context) where an executor is wanted.
template <class Target>
auto executor_of(Target& target) {
    if constexpr (std::is_convertible_v<Target&, asio::execution_context&>) return target.get_executor();
    else return target;
}

template <class Executor, class T, class Done>
void start_task(Executor& executor, std::uint64_t id, asio::awaitable<T> task, Done done) {
    asio::co_spawn(executor_of(executor), run_task(std::move(task), Completion<TaskResult<T>, Done>(id, std::move(done))),
                   asio::detached);
}
}  // namespace detail

// Starts task on executor (or an io_context). When it ends, done receives on that executor its value, or the text of
// its failure ("task {} panicked with message {}", "task {} panicked"), or "task {} was cancelled"
// when the task is destroyed unfinished (its context shut down). Answers the task's number.
template <class Executor, class T, class Done>
std::uint64_t spawn(Executor&& executor, asio::awaitable<T> task, Done done) {
    const std::uint64_t id = next_task_id();
    detail::start_task(executor, id, std::move(task), std::move(done));
    return id;
}

// Starts task with nobody waiting for it. A failure is written to standard error with the task's
// text and goes no further; it never takes the process down. Tasks dropped at shutdown are not reported.
template <class Executor, class T>
std::uint64_t spawn_detached(Executor&& executor, asio::awaitable<T> task) {
    const std::uint64_t id = next_task_id();
    detail::start_task(executor, id, std::move(task), [id](TaskResult<T> result) {
        if (!result && result.error() != task_cancelled_text(id)) detail::report_detached_failure(result.error());
    });
    return id;
}

}  // namespace ombrix::runtime
