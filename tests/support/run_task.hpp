#pragma once
// Runs a coroutine of the program on a shared runtime of two worker threads and waits, bounded, for
// its value: for tests of tasks that are not driven through the command table.

#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "base/runtime/runtime.hpp"

namespace ombrix::test_runtime {

inline runtime::Runtime& workers() {
    static runtime::Runtime instance(runtime::Runtime::Options{.workers = 2});
    static bool started = (instance.start(), true);
    (void)started;
    return instance;
}

template <class T>
std::future<T> spawn(boost::asio::awaitable<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(workers().io(), std::move(task), [promise](std::exception_ptr error, T value) {
        if (error) promise->set_exception(error);
        else promise->set_value(std::move(value));
    });
    return future;
}

template <class T>
T run(boost::asio::awaitable<T> task, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto future = spawn(std::move(task));
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not finish");
    return future.get();
}

}  // namespace ombrix::test_runtime
