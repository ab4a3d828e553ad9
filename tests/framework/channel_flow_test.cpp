// Flow control of a channel without a page: senders on threads and coroutines wait while a credit is in
// flight, go on as the page takes, and end when the channel ends or the page takes nothing for too long.

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "framework/channel_flow.hpp"
#include "framework/channel_room.hpp"
#include "tests/support/framework_fakes.hpp"

namespace ombrix::framework {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using State = ChannelFlow::State;

// A runtime of one worker thread, on which coroutines wait for room.
struct Runtime {
    Runtime() : guard(asio::make_work_guard(io)), worker([this] { io.run(); }) {}
    ~Runtime() {
        guard.reset();
        io.stop();
        worker.join();
    }
    std::future<bool> room(std::shared_ptr<ChannelFlow> flow, std::stop_token stop = {}) {
        return asio::co_spawn(io, channel_room(std::move(flow), std::move(stop)), asio::use_future);
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard;
    std::thread worker;
};

// Generous: how long a woken waiter may take to run on a loaded machine.
constexpr auto kWake = 10s;
// How long a waiter that must not be woken is watched.
constexpr auto kStill = 200ms;

TEST(ChannelFlow, AThreadWaitsWhileACreditIsInFlightAndGoesOnAsThePageTakes) {
    auto flow = std::make_shared<ChannelFlow>(1000);
    ASSERT_TRUE(flow->add(999));
    EXPECT_TRUE(flow->wait_room());  // one byte short of the credit: room
    ASSERT_TRUE(flow->add(1));
    EXPECT_FALSE(flow->has_room());
    auto waiting = std::async(std::launch::async, [&] { return flow->wait_room(); });
    EXPECT_EQ(waiting.wait_for(kStill), std::future_status::timeout);
    flow->taken(1);
    ASSERT_EQ(waiting.wait_for(kWake), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(flow->in_flight(), 999u);
}

TEST(ChannelFlow, AMessageLargerThanTheCreditGoesAloneRatherThanNever) {
    auto flow = std::make_shared<ChannelFlow>(1000);
    EXPECT_TRUE(flow->wait_room());
    ASSERT_TRUE(flow->add(5000));
    EXPECT_FALSE(flow->has_room());
    flow->taken(5000);
    EXPECT_TRUE(flow->has_room());
    // More taken than sent (a page that counts wrongly) leaves nothing in flight, not a wrapped count.
    flow->taken(10);
    EXPECT_EQ(flow->in_flight(), 0u);
}

TEST(ChannelFlow, AnEndedChannelWakesItsSendersAndRefusesMore) {
    for (State ending : {State::Gone, State::Failed, State::TooSlow}) {
        SCOPED_TRACE(int(ending));
        Runtime runtime;
        auto flow = std::make_shared<ChannelFlow>(10);
        ASSERT_TRUE(flow->add(10));
        auto thread = std::async(std::launch::async, [&] { return flow->wait_room(); });
        auto coroutine = runtime.room(flow);
        EXPECT_EQ(coroutine.wait_for(kStill), std::future_status::timeout);
        flow->end(ending);
        ASSERT_EQ(thread.wait_for(kWake), std::future_status::ready);
        ASSERT_EQ(coroutine.wait_for(kWake), std::future_status::ready);
        EXPECT_FALSE(thread.get());
        EXPECT_FALSE(coroutine.get());
        EXPECT_FALSE(flow->add(1));
        EXPECT_FALSE(flow->wait_room());
        // Taking after the end opens nothing again; the first ending is the one kept.
        flow->taken(10);
        flow->end(State::Gone);
        EXPECT_EQ(flow->state(), ending);
        EXPECT_FALSE(runtime.room(flow).get());
    }
}

TEST(ChannelFlow, ACoroutineWaitsForRoomAndAStopEndsItsWaitAtOnce) {
    Runtime runtime;
    auto flow = std::make_shared<ChannelFlow>(100);
    EXPECT_TRUE(runtime.room(flow).get());
    ASSERT_TRUE(flow->add(100));
    auto waiting = runtime.room(flow);
    EXPECT_EQ(waiting.wait_for(kStill), std::future_status::timeout);
    flow->taken(50);
    ASSERT_EQ(waiting.wait_for(kWake), std::future_status::ready);
    EXPECT_TRUE(waiting.get());

    ASSERT_TRUE(flow->add(50));
    std::stop_source stop;
    auto stopped = runtime.room(flow, stop.get_token());
    EXPECT_EQ(stopped.wait_for(kStill), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(stopped.wait_for(kWake), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    // The stopped wait left nothing behind in the flow: the channel itself stays open.
    EXPECT_TRUE(flow->open());
    flow->taken(100);
    EXPECT_TRUE(runtime.room(flow).get());
    // A stop requested before the wait ends it without waiting, room or not.
    EXPECT_FALSE(runtime.room(flow, stop.get_token()).get());
}

// The stop callback of a thread's wait takes the flow's lock: made or destroyed under that lock, it hung
// the wait whose stop was requested already, and a stop at the moment of a wake.
TEST(ChannelFlow, AStopEndsAThreadsWaitWhenItComesBeforeOrWithAWakeAndLeavesTheChannelOpen) {
    auto flow = std::make_shared<ChannelFlow>(10);
    ASSERT_TRUE(flow->add(10));
    std::stop_source stopped;
    stopped.request_stop();
    auto at_once = std::async(std::launch::async, [&] { return flow->wait_room(stopped.get_token()); });
    ASSERT_EQ(at_once.wait_for(kWake), std::future_status::ready) << "a wait whose stop came first hung";
    EXPECT_FALSE(at_once.get());
    EXPECT_TRUE(flow->open());

    for (int round = 0; round < 500; ++round) {
        auto racing = std::make_shared<ChannelFlow>(10);
        ASSERT_TRUE(racing->add(10));
        std::stop_source stop;
        auto waiting = std::async(std::launch::async, [&] { return racing->wait_room(stop.get_token()); });
        std::latch start(2);
        std::thread page([&] {
            start.arrive_and_wait();
            racing->taken(10);
        });
        start.arrive_and_wait();
        stop.request_stop();
        page.join();
        ASSERT_EQ(waiting.wait_for(kWake), std::future_status::ready) << "round " << round << " hung";
        (void)waiting.get();
        EXPECT_TRUE(racing->open());
        // Behind again with nobody waiting: the wait that ended left nothing that counts as waiting.
        ASSERT_TRUE(racing->add(10));
        EXPECT_FALSE(racing->end_if_stalled(ChannelFlow::Clock::now() + ChannelFlow::kTakeLimit + 1s)) << "round " << round;
    }
}

TEST(ChannelFlow, APageThatTakesNothingForTheLimitEndsTheChannelButOneThatTakesSlowlyDoesNot) {
    auto flow = std::make_shared<ChannelFlow>(1000);
    ASSERT_TRUE(flow->add(100000));
    // The page takes a little every 20 ms for a second, never enough for room, then nothing.
    std::thread page([&] {
        for (int i = 0; i < 50; ++i) {
            flow->taken(10);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto started = ChannelFlow::Clock::now();
    EXPECT_FALSE(flow->wait_room({}, 300ms));
    const auto waited = ChannelFlow::Clock::now() - started;
    page.join();
    EXPECT_EQ(flow->state(), State::TooSlow);
    // Each take restarted the limit: the channel ended only once the page had stopped.
    EXPECT_GE(waited, 1000ms);
}

TEST(ChannelFlow, TheOwnersCheckEndsOnlyChannelsWhoseSendersWaitForAPageThatTakesNothing) {
    const auto later = ChannelFlow::Clock::now() + ChannelFlow::kTakeLimit + 1s;
    // Behind, but nobody waits (the stream has sent its last message): left alone.
    auto idle = std::make_shared<ChannelFlow>(10);
    ASSERT_TRUE(idle->add(10));
    EXPECT_FALSE(idle->end_if_stalled(later));
    EXPECT_TRUE(idle->open());

    // A coroutine waits: not before the limit, then the channel ends and the waiter is woken.
    Runtime runtime;
    auto waited = std::make_shared<ChannelFlow>(10);
    ASSERT_TRUE(waited->add(10));
    auto waiting = runtime.room(waited);
    EXPECT_EQ(waiting.wait_for(kStill), std::future_status::timeout);
    EXPECT_FALSE(waited->end_if_stalled(ChannelFlow::Clock::now()));
    EXPECT_TRUE(waited->end_if_stalled(later));
    EXPECT_EQ(waited->state(), State::TooSlow);
    ASSERT_EQ(waiting.wait_for(kWake), std::future_status::ready);
    EXPECT_FALSE(waiting.get());

    // Room made after the wait began: nothing to end.
    auto taken = std::make_shared<ChannelFlow>(10);
    ASSERT_TRUE(taken->add(10));
    auto woken = runtime.room(taken);
    EXPECT_EQ(woken.wait_for(kStill), std::future_status::timeout);
    taken->taken(10);
    EXPECT_TRUE(woken.get());
    EXPECT_FALSE(taken->end_if_stalled(later));
    EXPECT_TRUE(taken->open());
}

TEST(ChannelFlow, SendersOfOneChannelShareItsCreditAndASendAfterTheEndFails) {
    auto channels = std::make_shared<testing::FakeChannels>(1000);
    ChannelSender first(channels, 3), second(channels, 3), other(channels, 4);
    ASSERT_TRUE(first.flow());
    EXPECT_EQ(first.flow(), second.flow());
    EXPECT_NE(first.flow(), other.flow());
    ASSERT_TRUE(first.post(Bytes(1200)));
    EXPECT_FALSE(second.flow()->has_room());
    EXPECT_TRUE(other.flow()->has_room());
    // A thread's send waits until the page takes what the channel has in flight.
    auto sending = std::async(std::launch::async, [&] { return second.send(Bytes(10)); });
    EXPECT_EQ(sending.wait_for(kStill), std::future_status::timeout);
    channels->take_all(3);
    ASSERT_EQ(sending.wait_for(kWake), std::future_status::ready);
    EXPECT_TRUE(sending.get());
    channels->close();
    EXPECT_FALSE(first.send(nlohmann::json(1)));
    EXPECT_FALSE(other.post(Bytes(1)));
    EXPECT_EQ(channels->messages().size(), 2u);
}

}  // namespace
}  // namespace ombrix::framework
