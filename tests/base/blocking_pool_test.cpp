#include "base/runtime/blocking_pool.hpp"
#include "tests/support/limits.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ombrix::runtime {

namespace {
using namespace std::chrono_literals;

// Waits for a future with a generous bound, so that a fault fails the test instead of hanging it.
template <class T>
T get(std::future<T>& f) {
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}
}  // namespace

TEST(BlockingPool, HandsTheJobsOutcomeToTheCallback) {
    BlockingPool pool;
    std::promise<Result<int>> value;
    std::promise<Status> thrown, opaque;
    std::promise<Result<std::string>> own_failure;
    const auto first = pool.spawn([] { return 42; }, [&](Result<int> r) { value.set_value(std::move(r)); });
    const auto second = pool.spawn([]() -> void { throw std::runtime_error("no \"disk\""); },
                                   [&](Status r) { thrown.set_value(std::move(r)); });
    const auto third = pool.spawn([]() -> void { throw 5; }, [&](Status r) { opaque.set_value(std::move(r)); });
    // A job that answers a Result passes it on without wrapping it again.
    pool.spawn([]() -> Result<std::string> { return fail("Couldn't decompress it: bad"); },
               [&](Result<std::string> r) { own_failure.set_value(std::move(r)); });

    auto f1 = value.get_future();
    auto f2 = thrown.get_future();
    auto f3 = opaque.get_future();
    auto f4 = own_failure.get_future();
    EXPECT_EQ(get(f1).value(), 42);
    EXPECT_EQ(get(f2).error(), fmt::format("task {} panicked with message \"no \\\"disk\\\"\"", second));
    EXPECT_EQ(get(f3).error(), fmt::format("task {} panicked", third));
    EXPECT_EQ(get(f4).error(), "Couldn't decompress it: bad");
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);
}

TEST(BlockingPool, RunsJobsSideBySideUpToItsThreadLimit) {
    BlockingPool pool({.max_threads = 3});
    std::latch all_started(3);
    std::promise<void> done[3];
    for (auto& d : done) {
        // Each job waits until all three run at once, which only a pool of three threads allows.
        pool.spawn([&] { all_started.arrive_and_wait(); }, [&d](Status) { d.set_value(); });
    }
    for (auto& d : done) {
        auto f = d.get_future();
        get(f);
    }
    EXPECT_LE(pool.thread_count(), 3u);
}

TEST(BlockingPool, CancelsQueuedJobsAtShutdownAndWaitsForTheRunningOne) {
    BlockingPool pool({.max_threads = 1});
    std::promise<void> started, release;
    std::promise<Status> running_result;
    std::promise<Result<int>> queued_result;
    pool.spawn([&] {
        started.set_value();
        release.get_future().wait();
    },
               [&](Status r) { running_result.set_value(std::move(r)); });
    started.get_future().wait();
    bool queued_ran = false;
    const auto queued = pool.spawn([&] { queued_ran = true; return 1; }, [&](Result<int> r) { queued_result.set_value(std::move(r)); });

    std::thread stopper([&] { pool.shutdown(); });
    auto queued_future = queued_result.get_future();
    EXPECT_EQ(get(queued_future).error(), fmt::format("task {} was cancelled", queued));
    release.set_value();
    stopper.join();
    auto running_future = running_result.get_future();
    EXPECT_TRUE(get(running_future).has_value());
    EXPECT_FALSE(queued_ran);
    EXPECT_EQ(pool.thread_count(), 0u);

    // After shutdown, work is refused at once.
    std::optional<Status> late;
    const auto late_id = pool.spawn([] {}, [&](Status r) { late = std::move(r); });
    ASSERT_TRUE(late.has_value());
    EXPECT_EQ(late->error(), fmt::format("task {} was cancelled", late_id));
}

TEST(BlockingPool, IdleThreadsEndAfterTheirKeepAlive) {
    BlockingPool pool({.max_threads = 2, .keep_alive = 1ms});
    std::promise<void> done;
    pool.spawn([] {}, [&](Status) { done.set_value(); });
    auto f = done.get_future();
    get(f);
    // The thread leaves on its own; wait for that with a bound rather than a fixed sleep.
    const auto deadline = std::chrono::steady_clock::now() + ombrix::testing::kWorkLimit;
    while (pool.thread_count() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(pool.thread_count(), 0u);
    // A new job starts a new thread.
    std::promise<int> again;
    pool.spawn([] { return 9; }, [&](Result<int> r) { again.set_value(*r); });
    auto g = again.get_future();
    EXPECT_EQ(get(g), 9);
}

}  // namespace ombrix::runtime
