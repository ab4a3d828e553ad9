#pragma once
// Runs one asynchronous operation to its end on a worker runtime that lives only for it, with the
// calling thread blocked until the operation has finished. The console roles (an agent command, the
// MCP server) each run this way once.

#include <algorithm>
#include <cstdlib>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"

namespace ombrix::agent {

// A console role serves one command or one standard-input session: two workers keep its tasks
// concurrent without starting (and waking) a thread per processor. OMBRIX_WORKER_THREADS still decides
// when it is set.
inline std::size_t console_worker_count() {
    if (std::getenv("OMBRIX_WORKER_THREADS")) return runtime::default_worker_count();
    return std::min<std::size_t>(2, runtime::default_worker_count());
}

template <class T>
T run_blocking(boost::asio::awaitable<T> operation) {
    runtime::Runtime runtime(runtime::Runtime::Options{.workers = console_worker_count()});
    // The operation is queued first, so the first worker takes it up while the others still start.
    auto future = boost::asio::co_spawn(runtime.io(), std::move(operation), boost::asio::use_future);
    // A runtime that cannot start throws runtime::StartFailure, which start-up reports.
    runtime.start();
    T value = future.get();
    // Tasks still running on the runtime end with it, before anything is written.
    runtime.stop();
    runtime.join();
    return value;
}

}  // namespace ombrix::agent
