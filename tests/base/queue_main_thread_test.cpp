/*
 * Drives a QueueMainThread from the test's own thread, through set_main_thread and the free
 * posting functions, then through post and stop on the object itself.
 */
#include "base/runtime/queue_main_thread.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace ombrix::runtime {

TEST(QueueMainThread, RunsPostedWorkInOrderOnItsThread) {
    QueueMainThread main;
    set_main_thread(&main);
    std::vector<int> order;
    // The tasks append to order without a lock, so the test reads it after post_and_wait has
    // returned.
    for (int i = 0; i < 100; ++i) post_to_main([&order, i] { order.push_back(i); });
    // post_and_wait runs after everything posted before it.
    const auto seen = post_and_wait([&] {
        EXPECT_TRUE(on_main_thread());
        return order.size();
    });
    EXPECT_EQ(seen, 100u);
    EXPECT_FALSE(on_main_thread());
    // From the main thread itself, post_and_wait runs inline instead of waiting on itself.
    const auto nested = post_and_wait([] { return post_and_wait([] { return std::string("inline"); }); });
    EXPECT_EQ(nested, "inline");
    // Unregisters main before it goes out of scope, so no pointer to a destroyed object stays set.
    set_main_thread(nullptr);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(QueueMainThread, FinishesQueuedWorkWhenStoppedAndDropsLaterWork) {
    std::vector<int> ran;
    auto main = std::make_unique<QueueMainThread>();
    for (int i = 0; i < 10; ++i) main->post([&ran, i] { ran.push_back(i); });
    main->stop();
    EXPECT_EQ(ran.size(), 10u);
    main->post([&ran] { ran.push_back(99); });
    // Destroying the object before the last check means a task run by the destructor would show as
    // an eleventh entry.
    main.reset();
    EXPECT_EQ(ran.size(), 10u);
}

}  // namespace ombrix::runtime
