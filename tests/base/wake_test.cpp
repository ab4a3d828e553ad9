#include "base/runtime/wake.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/runtime/async.hpp"
#include "base/runtime/wake_async.hpp"

namespace ombrix::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a waiter that is woken may take to run on a loaded machine; and how long one that must not
// be woken is watched.
constexpr auto kWoken = 30s;
constexpr auto kStill = 200ms;

// A context run by one worker thread until destroyed.
struct Worker {
    Worker() : guard(asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~Worker() {
        guard.reset();
        io.stop();
        thread.join();
    }
    std::future<bool> wait(const Wake& wake, std::stop_token stop = {}) {
        return asio::co_spawn(io, runtime::wait(wake, std::move(stop)), asio::use_future);
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread thread;
};

TEST(Wake, AThreadIsWokenByAWakeBeforeOrDuringItsWaitAndNotByADeadlineOrAStop) {
    Wake early;
    early.wake();
    EXPECT_TRUE(early.wait_until({}, Clock::now() + kWoken));

    Wake later;
    auto waiting = std::async(std::launch::async, [&] { return later.wait_until({}, Clock::now() + kWoken); });
    EXPECT_EQ(waiting.wait_for(kStill), std::future_status::timeout);
    later.wake();
    ASSERT_EQ(waiting.wait_for(kWoken), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    Wake never;
    const auto started = Clock::now();
    EXPECT_FALSE(never.wait_until({}, started + 50ms));
    EXPECT_GE(Clock::now() - started, 50ms);

    std::stop_source stop;
    auto stopped = std::async(std::launch::async, [&] { return never.wait_until(stop.get_token(), Clock::now() + kWoken); });
    EXPECT_EQ(stopped.wait_for(kStill), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(kWoken), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    // A stop requested before the wait ends it at once.
    EXPECT_FALSE(never.wait_until(stop.get_token(), Clock::now() + kWoken));
}

TEST(Wake, ACoroutineIsWokenOrStoppedWhicheverComesFirst) {
    Worker worker;
    Wake early;
    early.wake();
    EXPECT_TRUE(worker.wait(early).get());

    Wake later;
    auto waiting = worker.wait(later);
    EXPECT_EQ(waiting.wait_for(kStill), std::future_status::timeout);
    later.wake();
    ASSERT_EQ(waiting.wait_for(kWoken), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    Wake never;
    std::stop_source stop;
    auto stopped = worker.wait(never, stop.get_token());
    EXPECT_EQ(stopped.wait_for(kStill), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(kWoken), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    EXPECT_FALSE(worker.wait(never, stop.get_token()).get());
    // A wake after the stop changes nothing for the wait that ended.
    never.wake();
    EXPECT_TRUE(never.woken());
}

// A stop requested at the moment of a wake: the stop callback takes the wait's lock, so a wait that made
// or destroyed it under that lock would deadlock. Every wait must end, once, with either outcome.
TEST(Wake, AStopAtTheMomentOfAWakeEndsTheWaitOnceAndNeverHangs) {
    Worker worker;
    for (int round = 0; round < 2000; ++round) {
        Wake wake;
        std::stop_source stop;
        const bool coroutine = round % 2 == 0;
        std::future<bool> waiting = coroutine ? worker.wait(wake, stop.get_token())
                                              : std::async(std::launch::async, [&] {
                                                    return wake.wait_until(stop.get_token(), Clock::now() + kWoken);
                                                });
        std::latch start(2);
        std::thread stopper([&] {
            start.arrive_and_wait();
            stop.request_stop();
        });
        start.arrive_and_wait();
        wake.wake();
        stopper.join();
        ASSERT_EQ(waiting.wait_for(kWoken), std::future_status::ready) << "round " << round << " hung";
        (void)waiting.get();
    }
}

// A wake on one thread while the waiter's context is destroyed on another must either queue the
// resumption before the context goes or find the wait dropped; it must never touch the freed context.
// The race is narrow, so it is run many times (the sanitizers report a touch of freed memory), with
// and without a stop that may come at the same moment.
TEST(Wake, AWakeRacingTheContextsTeardownNeverTouchesTheFreedContext) {
    for (int round = 0; round < 600; ++round) {
        Wake wake;
        std::stop_source stop;
        auto alive = std::make_shared<int>(0);
        std::weak_ptr<int> watch = alive;
        auto io = std::make_unique<asio::io_context>();
        spawn_detached(*io, [](Wake wake, std::stop_token stop, std::shared_ptr<int>) -> asio::awaitable<void> {
            co_await runtime::wait(wake, std::move(stop));
        }(wake, stop.get_token(), std::move(alive)));
        io->poll();
        std::latch start(3);
        std::thread waker([&] {
            start.arrive_and_wait();
            wake.wake();
        });
        std::thread stopper([&] {
            start.arrive_and_wait();
            if (round % 2) stop.request_stop();
        });
        start.arrive_and_wait();
        io.reset();
        waker.join();
        stopper.join();
        // The waiting coroutine went with its context, whichever came first.
        ASSERT_TRUE(watch.expired()) << "round " << round;
    }
}

}  // namespace
}  // namespace ombrix::runtime
