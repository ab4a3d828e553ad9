#pragma once
// A pool of threads for work that blocks (file system calls above all), kept apart from the
// runtime's worker threads so that a slow disk never holds up the other tasks.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/runtime/task.hpp"

namespace ombrix::runtime {

class BlockingPool {
public:
    struct Options {
        // Threads are started on demand up to this number; later jobs wait in order.
        std::size_t max_threads = 512;
        // An idle thread ends after this long without work.
        std::chrono::milliseconds keep_alive{10'000};
    };

    BlockingPool();
    explicit BlockingPool(Options options);
    // Shuts the pool down (see shutdown()).
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Runs fn on a pool thread and hands its outcome to done, on that thread: fn's value (a Result
    // that fn answers is passed on as it is), or "task {} panicked with message {}" / "task {}
    // panicked" when fn throws. A job still queued at shutdown, or submitted after it, is not run:
    // done receives "task {} was cancelled" on the thread that shuts the pool down or submits.
    // Answers the job's number.
    template <class F, class Done>
    std::uint64_t spawn(F fn, Done done) {
        using R = TaskResult<std::invoke_result_t<F&>>;
        return submit([fn = std::move(fn), done = std::move(done)](std::uint64_t id, bool cancelled) mutable {
            if (cancelled) done(R(fail(task_cancelled_text(id))));
            else done(run_catching<R>(fn, id));
        });
    }

    // Cancels the queued jobs, lets the running ones finish and joins every thread. Later jobs are
    // cancelled at once. Must not be called from a job.
    void shutdown();

    // Threads currently alive (busy or idle).
    std::size_t thread_count() const;

    // True on a thread of a blocking pool: work there may wait on other threads.
    static bool on_pool_thread();

private:
    using Job = std::move_only_function<void(std::uint64_t id, bool cancelled)>;
    struct Entry {
        std::uint64_t id;
        Job job;
    };

    template <class R, class F>
    static R run_catching(F& fn, std::uint64_t id) {
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
                fn();
                return R{};
            } else {
                return R(fn());
            }
        } catch (...) {
            return R(fail(task_failure_text(id, std::current_exception())));
        }
    }

    std::uint64_t submit(Job job);
    void worker(std::uint64_t key);
    void join_finished();

    Options m_options;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Entry> m_queue;
    std::map<std::uint64_t, std::thread> m_threads;
    std::vector<std::thread> m_finished;
    std::uint64_t m_next_key = 0;
    std::size_t m_idle = 0;
    bool m_shutting_down = false;
};

}  // namespace ombrix::runtime
