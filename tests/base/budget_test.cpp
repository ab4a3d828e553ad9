/*
 * Checks how a Budget hands out units: try_take answers at once, take queues a callback, wait_take
 * blocks a thread, and give returns units and grants those that wait. The first three tests run on
 * one thread, so a grant happens inside give and shows on the next line. The last two add threads.
 */
#include "base/runtime/budget.hpp"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/limits.hpp"

namespace ombrix::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Budget, TakersAreServedInTheOrderTheyAskedAndNoneIsPassedOver) {
    Budget budget(10);
    ASSERT_TRUE(budget.try_take(6));
    std::vector<int> order;
    // 8 does not fit beside 6; 1 would, but waits behind it.
    budget.take(8, [&] { order.push_back(8); });
    budget.take(1, [&] { order.push_back(1); });
    // Four units are free here, but a request that finds others waiting is refused even when it
    // would fit.
    EXPECT_FALSE(budget.try_take(1)) << "a taker passed those that wait";
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(budget.waiting(), 2u);

    // Use falls to 0, then the 8 and the 1 are both granted within this one call, which leaves 9
    // of 10 in use.
    budget.give(6);
    EXPECT_EQ(order, (std::vector<int>{8, 1}));
    EXPECT_EQ(budget.used(), 9u);
    EXPECT_EQ(budget.waiting(), 0u);
}

TEST(Budget, ATakerOfMoreThanTheWholeBudgetIsServedAloneOnceAllIsGivenBack) {
    Budget budget(4);
    ASSERT_TRUE(budget.try_take(1));
    bool large = false, after = false;
    budget.take(100, [&] { large = true; });
    budget.take(1, [&] { after = true; });
    EXPECT_FALSE(large);
    // Use reaches 0, the only state in which 100 can be granted from a budget of 4. The 1 behind
    // it then waits until all 100 are back.
    budget.give(1);
    EXPECT_TRUE(large);
    EXPECT_FALSE(after);
    budget.give(100);
    EXPECT_TRUE(after);
}

TEST(Budget, ACallbackRunsOutsideTheLockAndMayUseTheBudget) {
    Budget budget(1);
    ASSERT_TRUE(budget.try_take(1));
    bool second = false;
    // The first callback gives its unit straight back, which grants the next waiter.
    budget.take(1, [&] { budget.give(1); });
    budget.take(1, [&] { second = true; });
    // This give grants the first waiter, whose callback calls give again and so grants the second.
    // One unit stays in use, the second waiter's.
    budget.give(1);
    EXPECT_TRUE(second);
    EXPECT_EQ(budget.used(), 1u);
}

TEST(Budget, AThreadWaitsForItsTurnAndGivesUpWhenNoLongerWanted) {
    Budget budget(2);
    ASSERT_TRUE(budget.try_take(2));

    // Granted from another thread's give.
    auto granted = std::async(std::launch::async, [&] { return budget.wait_take(1, [] { return true; }, 10ms); });
    // The thread must be queued before the give; otherwise it could find the unit free and never
    // wait at all.
    ASSERT_TRUE(ombrix::testing::eventually([&] { return budget.waiting() == 1; }));
    budget.give(1);
    EXPECT_TRUE(granted.get());
    EXPECT_EQ(budget.used(), 2u);

    // Not wanted any more: nothing is taken, and the waiter behind it moves up.
    std::atomic<bool> wanted{true};
    auto given_up = std::async(std::launch::async, [&] { return budget.wait_take(2, [&] { return wanted.load(); }, 10ms); });
    ASSERT_TRUE(ombrix::testing::eventually([&] { return budget.waiting() == 1; }));
    bool behind = false;
    budget.take(0, [&] { behind = true; });
    // Clearing the flag makes no call on the budget, so wait_take has to ask the predicate again
    // by itself while it waits.
    wanted = false;
    EXPECT_FALSE(given_up.get());
    EXPECT_TRUE(behind);
    EXPECT_EQ(budget.used(), 2u);
}

TEST(Budget, ManyThreadsNeverHoldMoreThanTheBudget) {
    constexpr int kThreads = 16, kRounds = 200;
    Budget budget(3);
    std::atomic<int> holding{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                ASSERT_TRUE(budget.wait_take(1, [] { return true; }));
                int now = ++holding;
                int seen = most.load();
                // Raises the maximum to this thread's count. A failed exchange reloads seen, so
                // the loop ends once another thread has stored as much or more.
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
                // The count drops before the unit goes back. The other way round, the next holder
                // could count itself first and show 4 for a budget of 3.
                --holding;
                budget.give(1);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_LE(most.load(), 3);
    EXPECT_EQ(budget.used(), 0u);
    EXPECT_EQ(budget.waiting(), 0u);
}

}  // namespace
}  // namespace ombrix::runtime
