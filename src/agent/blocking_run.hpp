#pragma once
// Runs one asynchronous operation to its end on a worker runtime that lives only for it, with the
// calling thread blocked until the operation has finished. The console roles (an agent command, the
// MCP server) each run this way once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/runtime/runtime.hpp"

namespace ombrix::agent {

template <class T>
T run_blocking(boost::asio::awaitable<T> operation) {
    runtime::Runtime runtime;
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
