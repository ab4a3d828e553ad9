#pragma once
// Runs one asynchronous operation to its end on a worker runtime that lives only for it; the calling
// thread works for the runtime until the operation has finished. The console roles (an agent command, the
// MCP server) each run this way once.

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/runtime/runtime.hpp"

namespace ombrix::agent {

// A console role runs on few workers, without starting (and waking) a thread per processor: an agent
// command's one request needs no more than the calling thread, and an MCP session's concurrent calls
// are served by two. OMBRIX_WORKER_THREADS still decides when it is set.
inline constexpr std::size_t kAgentCommandWorkers = 1;
inline constexpr std::size_t kMcpSessionWorkers = 2;

inline std::size_t console_worker_count(std::size_t usual) {
    if (std::getenv("OMBRIX_WORKER_THREADS")) return runtime::default_worker_count();
    // One worker is never more than the processors there are; counting them reads a system file.
    if (usual <= 1) return 1;
    return std::min<std::size_t>(usual, runtime::default_worker_count());
}

template <class T>
T run_blocking(boost::asio::awaitable<T> operation, std::size_t workers) {
    // The calling thread, which would only wait, is one of the workers; the runtime starts the others.
    runtime::Runtime runtime(runtime::Runtime::Options{.workers = std::max<std::size_t>(1, workers - 1)});
    std::optional<T> value;
    std::exception_ptr failure;
    // The operation is queued first, so a worker takes it up while the others still start. Its end
    // stops the runtime: tasks still running end with it, before anything is written.
    boost::asio::co_spawn(runtime.io(), std::move(operation), [&](std::exception_ptr error, T result) {
        if (error) failure = error;
        else value.emplace(std::move(result));
        runtime.stop();
    });
    // A runtime that cannot start throws runtime::StartFailure, which start-up reports.
    if (workers > 1) runtime.start();
    runtime.serve_here();
    runtime.join();
    if (failure) std::rethrow_exception(failure);
    return std::move(value).value();
}

}  // namespace ombrix::agent
