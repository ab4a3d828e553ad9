#pragma once
// Runs one asynchronous operation to its end on a runtime that lives only for it: an io_context run
// by worker threads, with the calling thread blocked until the operation has finished. The console
// roles (an agent command, the MCP server) each run this way once.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ombrix::agent {

template <class T>
T run_blocking(boost::asio::awaitable<T> operation) {
    boost::asio::io_context runtime;
    auto work = boost::asio::make_work_guard(runtime);
    unsigned count = std::max(2u, std::min(std::thread::hardware_concurrency(), 8u));
    std::vector<std::jthread> workers;
    try {
        for (unsigned i = 0; i < count; ++i) workers.emplace_back([&runtime] { runtime.run(); });
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "failed to start the async runtime: %s\n", error.what());
        std::abort();
    }
    auto future = boost::asio::co_spawn(runtime, std::move(operation), boost::asio::use_future);
    T value = future.get();
    // Tasks still running on the runtime end with it, before anything is written.
    work.reset();
    runtime.stop();
    workers.clear();
    return value;
}

}  // namespace ombrix::agent
