#include "base/runtime/async_mutex.hpp"

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"

namespace ombrix::runtime {

namespace {
namespace asio = boost::asio;
using Guard = AsyncMutex::Guard;
using boost::system::error_code;
}  // namespace

TEST(AsyncMutex, ServesWaitersInTheOrderTheyCame) {
    asio::io_context io;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    ASSERT_TRUE(holder.has_value());
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) {
        spawn_detached(io, [](AsyncMutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
            auto guard = co_await m.lock();
            order.push_back(i);
            // Yield while holding the lock: nobody may slip in meanwhile.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            order.push_back(i);
        }(mutex, order, i));
    }
    io.poll();  // every waiter starts and queues up behind the holder
    EXPECT_TRUE(order.empty());
    EXPECT_FALSE(mutex.try_lock().has_value());
    holder.reset();
    io.restart();
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 0, 1, 1, 2, 2, 3, 3, 4, 4}));
    // Everyone let go: the lock is free again.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
    constexpr int kTasks = 16, kRounds = 50;
    AsyncMutex mutex;
    int inside = 0, overlaps = 0, total = 0;
    std::atomic<int> finished{0};
    std::promise<void> all_done;
    {
        Runtime runtime({.workers = 4});
        runtime.start();
        for (int t = 0; t < kTasks; ++t) {
            spawn_detached(runtime.io(), [](AsyncMutex& m, int& inside, int& overlaps, int& total, std::atomic<int>& finished,
                                            std::promise<void>& all_done) -> asio::awaitable<void> {
                for (int r = 0; r < kRounds; ++r) {
                    auto guard = co_await m.lock();
                    if (++inside != 1) ++overlaps;
                    // Give other workers a chance to run while the lock is held.
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                    ++total;
                    --inside;
                }
                if (++finished == kTasks) all_done.set_value();
            }(mutex, inside, overlaps, total, finished, all_done));
        }
        all_done.get_future().wait();
    }
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(total, kTasks * kRounds);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueWithoutTakingTheLock) {
    asio::io_context io;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    asio::cancellation_signal cancel_first;
    std::vector<std::string> events;
    mutex.async_lock(asio::bind_cancellation_slot(cancel_first.slot(), asio::bind_executor(io, [&](error_code ec, Guard g) {
        events.push_back("first: " + ec.message() + (g ? " with lock" : " without lock"));
    })));
    mutex.async_lock(asio::bind_executor(io, [&](error_code ec, Guard g) {
        events.push_back(std::string("second: ") + (ec ? ec.message() : "locked"));
        EXPECT_TRUE(g.owns_lock());
    }));
    cancel_first.emit(asio::cancellation_type::terminal);
    io.poll();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "first: Operation canceled without lock");
    holder->unlock();
    io.restart();
    io.poll();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], "second: locked");
    // The second waiter's guard was released when its handler returned.
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AGrantThatIsNeverRunPassesTheLockOn) {
    asio::io_context waiter_io, other_io;
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    bool second_locked = false;
    {
        // A coroutine on a context that will be destroyed before it runs again.
        asio::io_context doomed;
        spawn_detached(doomed, [](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex));
        doomed.poll();  // starts the coroutine: it is now queued
        mutex.async_lock(asio::bind_executor(other_io, [&](error_code ec, Guard g) { second_locked = !ec && g; }));
        holder.reset();  // hands the lock to the doomed coroutine; its resumption is posted, not run
    }
    other_io.run();
    EXPECT_TRUE(second_locked);
    EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, AWaiterWhoseContextShutsDownLeavesTheQueue) {
    AsyncMutex mutex;
    auto holder = mutex.try_lock();
    asio::io_context other_io;
    bool later_locked = false;
    {
        asio::io_context doomed;
        spawn_detached(doomed, [](AsyncMutex& m) -> asio::awaitable<void> { auto g = co_await m.lock(); }(mutex));
        doomed.poll();
    }
    mutex.async_lock(asio::bind_executor(other_io, [&](error_code ec, Guard g) { later_locked = !ec && g; }));
    holder.reset();
    other_io.run();
    EXPECT_TRUE(later_locked);
}

TEST(AsyncMutex, DestroyingTheMutexAbortsItsWaiters) {
    asio::io_context io;
    error_code seen;
    std::optional<Guard> holder;
    {
        AsyncMutex mutex;
        holder = mutex.try_lock();
        mutex.async_lock(asio::bind_executor(io, [&](error_code ec, Guard) { seen = ec; }));
    }
    io.run();
    EXPECT_EQ(seen, asio::error::operation_aborted);
    // A guard may outlive its mutex.
    holder.reset();
}

// A lock handed over from another thread while the waiter's context is being torn down must either
// reach the queue before the context goes or be dropped; it must never touch the freed context. The
// race is narrow, so it is run many times (the sanitizers report a touch of freed memory).
TEST(AsyncMutex, AHandOverRacingTheWaitersTeardownNeverTouchesTheFreedContext) {
    for (int round = 0; round < 300; ++round) {
        AsyncMutex mutex;
        auto held = mutex.try_lock();
        ASSERT_TRUE(held);
        auto io = std::make_unique<asio::io_context>();
        spawn_detached(*io, [](AsyncMutex& mutex) -> asio::awaitable<void> { co_await mutex.lock(); }(mutex));
        io->poll();
        std::latch start(2);
        std::thread releaser([&start, guard = std::move(*held)]() mutable {
            start.arrive_and_wait();
            guard.unlock();
        });
        start.arrive_and_wait();
        io.reset();
        releaser.join();
    }
}

// Tearing a context down with the lock held by a handler still queued on a strand, and waiters
// queued behind it: the strand's service, shut down first, destroys the holder's handler, whose
// guard hands the lock to the next waiter; posting that hand-over into the shut strand destroys it
// at once, and its guard passes the lock on again. All of it must end, with the lock free.
TEST(AsyncMutex, TearingDownAContextWithWaitersQueuedOnAStrandEnds) {
    auto mutex = std::make_shared<AsyncMutex>();
    auto ended = std::make_shared<std::promise<void>>();
    auto result = ended->get_future();
    std::thread([mutex, ended] {
        {
            asio::io_context io;
            // The registry of waits exists before the strand's service, so it is shut down after it.
            asio::use_service<detail::PendingWaits>(io);
            auto strand = asio::make_strand(io);
            auto held = mutex->try_lock();
            for (int i = 0; i < 3; ++i)
                mutex->async_lock(asio::bind_executor(strand, [](error_code, Guard) {}));
            asio::post(strand, [guard = std::move(*held)] {});
        }
        ended->set_value();
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the context's teardown did not end: the lock's release locked itself out";
    EXPECT_TRUE(mutex->try_lock().has_value());
}

}  // namespace ombrix::runtime
