#pragma once
// Bridges from callbacks and blocking work to the coroutines of the storage commands.

// GCC 12 reports Asio's coroutine frames, which have their own operator new and delete, as a
// mismatched pair when a coroutine is inlined; the pairing is correct.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/result.hpp"
#include "base/runtime/async.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace ombrix::storage_sftp {

namespace asio = boost::asio;

// Awaits a value that `start` hands to the callback it is given, on whatever thread; the coroutine
// resumes on its own executor.
//
// GCC 12 destroys temporaries of a co_await expression twice. So the helpers here are plain
// functions that take their arguments by reference, and coroutines pass them named objects only:
// `auto start = [..](..) {..}; co_await await_callback<T>(start);`.
template <class T, class Start>
asio::awaitable<T> await_callback(Start&& start) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
        [](auto handler, auto start) {
            // A work-tracking executor keeps the runtime running while the value is awaited.
            auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            start(std::move_only_function<void(T)>(
                [handler = std::move(handler), executor = std::move(executor)](T value) mutable {
                    asio::post(executor, [handler = std::move(handler), value = std::move(value)]() mutable {
                        std::move(handler)(std::move(value));
                    });
                }));
        },
        asio::use_awaitable, std::forward<Start>(start));
}

// The answer for local file work that the blocking pool could not carry out (it threw, or the pool
// was shut down before it ran).
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

namespace detail {
// The value of a job, kept apart from the pool's own failure: a job that answers its own failure
// text passes it on unchanged.
template <class T>
struct JobValue {
    T value;
};
template <class F>
auto job_value(F& work) {
    return [&work] { return JobValue<std::invoke_result_t<F&>>{work()}; };
}
template <class T>
T job_result(Result<JobValue<T>> outcome) {
    if (!outcome) return T(fail(std::string(kBackgroundTaskFailed)));
    return std::move(outcome->value);
}
}  // namespace detail

// Runs `work` (which answers a Result) on the runtime's blocking pool and yields its value.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F work) {
    auto job = detail::job_value(work);
    auto outcome = co_await runtime::blocking(std::move(job));
    co_return detail::job_result(std::move(outcome));
}

// Blocking work started now and awaited later, so that it overlaps other waits of the coroutine.
template <class T>
class BlockingJob {
public:
    // Only on a worker of the runtime, like runtime::blocking.
    template <class F>
    static std::shared_ptr<BlockingJob> start(F work) {
        auto job = std::make_shared<BlockingJob>();
        runtime::Runtime::current()->blocking_pool().spawn(
            [work = std::move(work)]() mutable { return detail::JobValue<T>{work()}; },
            [job](Result<detail::JobValue<T>> outcome) { job->finish(detail::job_result(std::move(outcome))); });
        return job;
    }

    asio::awaitable<T> result() {
        auto start = [this](std::move_only_function<void(T)> done) {
            std::unique_lock lock(m_mutex);
            if (m_value) {
                lock.unlock();
                done(std::move(*m_value));
                return;
            }
            m_waiter = std::move(done);
        };
        return await_callback<T>(std::move(start));
    }

private:
    void finish(T value) {
        std::unique_lock lock(m_mutex);
        if (!m_waiter) {
            m_value = std::move(value);
            return;
        }
        auto waiter = std::move(m_waiter);
        lock.unlock();
        waiter(std::move(value));
    }

    std::mutex m_mutex;
    std::optional<T> m_value;
    std::move_only_function<void(T)> m_waiter;
};

}  // namespace ombrix::storage_sftp
