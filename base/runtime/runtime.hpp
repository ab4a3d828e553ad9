#pragma once
// The worker runtime: one I/O context run by a set of worker threads, plus the blocking pool.
// Asio stays out of this header; coroutine helpers are in base/runtime/async.hpp.

#include <cstddef>
#include <memory>
#include <stdexcept>

#include "base/runtime/blocking_pool.hpp"

namespace boost::asio {
class io_context;
}

namespace ombrix::runtime {

// The number of worker threads: OMBRIX_WORKER_THREADS when it holds a positive number, else one
// per processor.
std::size_t default_worker_count();

// The worker threads could not be started (the system refused a thread). Its text is one line for
// the user: "failed to start the async runtime: <why>".
class StartFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Runtime {
public:
    struct Options {
        // 0: default_worker_count().
        std::size_t workers = 0;
        BlockingPool::Options blocking;
    };

    Runtime();
    explicit Runtime(Options options);
    // Stops and joins: no thread of the runtime outlives it. Work still queued is dropped, and
    // coroutines still waiting are destroyed with the context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Starts the worker threads. Called once. When a thread cannot be started, the ones already
    // running are stopped and joined and StartFailure is thrown.
    void start();
    // Serves as one more worker on the calling thread until stop(). With no call to start() the
    // calling thread is the only worker.
    void serve_here();
    // Asks the workers to stop after their current handler; does not wait. Any thread may call it.
    void stop();
    // Waits for the workers to end (after stop(), or else once no work is left), then cancels the blocking pool's queued jobs and waits for its
    // running ones. Must not be called from a worker or a pool thread.
    void join();

    boost::asio::io_context& io();
    BlockingPool& blocking_pool();
    std::size_t worker_count() const;

    // The runtime whose worker thread is calling, or nullptr elsewhere.
    static Runtime* current();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace ombrix::runtime
