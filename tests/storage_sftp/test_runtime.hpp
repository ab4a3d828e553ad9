/*
 * Bridges blocking test code and coroutines: run() spawns a task on one shared four-worker
 * runtime, and the calling thread sleeps on a future until the result or exception arrives.
 */
#pragma once
// Runs the storage coroutines on a small multi-threaded runtime, as the program's runtime would.

#include "base/runtime/runtime.hpp"
#include "src/storage_sftp/commands.hpp"
#include "tests/storage_sftp/sshd_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <stdexcept>

namespace ombrix::test {

namespace asio = boost::asio;

inline runtime::Runtime& test_runtime() {
    static runtime::Runtime instance(runtime::Runtime::Options{.workers = 4});
    // A static initializer runs once even with concurrent callers, so start() is called a single
    // time, after the instance is built.
    static bool started = (instance.start(), true);
    (void)started;
    return instance;
}

template <class T>
std::future<T> spawn(asio::awaitable<T> task) {
    // The completion handler shares the promise, so it stays valid after spawn() returns. That
    // handler takes a T by value, which rules out void tasks.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(test_runtime().io(), std::move(task), [promise](std::exception_ptr e, T value) {
        if (e) {
            promise->set_exception(e);
        } else {
            promise->set_value(std::move(value));
        }
    });
    return future;
}

template <class T>
T wait(std::future<T> future, std::chrono::seconds limit = std::chrono::seconds(60)) {
    // Giving up doesn't cancel the task: it may still run, so whatever it refers to must outlive
    // it.
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("the task did not finish in time");
    return future.get();
}

template <class T>
T run(asio::awaitable<T> task) {
    return wait(spawn(std::move(task)));
}

inline storage_sftp::StorageConnection connection_to(const SshdServer& server, std::optional<std::string> password,
                                                     std::optional<std::string> key = std::nullopt) {
    return {"127.0.0.1", server.port(), SshdServer::kUser, std::move(password), std::move(key), server.root()};
}

// Matches may overlap, as the search resumes one character on: "aa" occurs twice in "aaa".
inline int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

}  // namespace ombrix::test
