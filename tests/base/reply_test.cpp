/*
 * Exercises the pair from reply_slot: send on tx reports whether the answer was accepted, while rx
 * waits in a coroutine or through a completion handler. The tests step an io_context by hand, so a
 * wait can be left pending and then ended by an answer, a lost sender, a cancellation or the
 * context's destruction.
 */
#include "base/runtime/reply.hpp"

#include <memory>
#include <string>
#include <latch>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/runtime/async.hpp"

namespace ombrix::runtime {

namespace {
namespace asio = boost::asio;
using boost::system::error_code;

// The receiver is taken by value and so lives in the coroutine frame, but out and done are
// references that must outlive it. done tells a wait still pending from one that ended with
// nullopt.
asio::awaitable<void> receive_into(ReplyReceiver<std::string> rx, std::optional<std::string>& out, bool& done) {
    out = co_await rx.receive();
    done = true;
}
}  // namespace

TEST(Reply, DeliversTheAnswerSentBeforeOrAfterTheWait) {
    for (const bool send_first : {true, false}) {
        SCOPED_TRACE(send_first);
        asio::io_context io;
        auto [tx, rx] = reply_slot<std::string>();
        std::optional<std::string> got;
        bool done = false;
        if (send_first) {
            EXPECT_TRUE(tx.send("answer"));
        }
        spawn_detached(io, receive_into(std::move(rx), got, done));
        io.poll();
        if (!send_first) {
            EXPECT_FALSE(done);
            EXPECT_TRUE(tx.send("answer"));
            // The poll above can leave the context stopped for lack of work, and a stopped context
            // runs nothing until it is restarted.
            io.restart();
        }
        io.run();
        EXPECT_TRUE(done);
        EXPECT_EQ(got, "answer");
        // One answer only.
        EXPECT_FALSE(tx.send("again"));
    }
}

TEST(Reply, TellsTheReceiverWhenTheSenderIsGone) {
    asio::io_context io;
    auto [tx, rx] = reply_slot<std::string>();
    // Starts with a value, so the nullopt checked below must have come from receive.
    std::optional<std::string> got = "unset";
    bool done = false;
    spawn_detached(io, receive_into(std::move(rx), got, done));
    io.poll();
    EXPECT_FALSE(done);
    { auto dropped = std::move(tx); }
    io.restart();
    io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(got, std::nullopt);
}

TEST(Reply, WakesTheReceiverOnItsOwnExecutor) {
    asio::io_context io;
    auto [tx, rx] = reply_slot<int>();
    bool on_receiver_context = false;
    int value = 0;
    rx.async_receive(asio::bind_executor(io, [&](error_code, std::optional<int> v) {
        on_receiver_context = io.get_executor().running_in_this_thread();
        value = v.value_or(-1);
    }));
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(5); });
    // Joining first proves that send has returned, so a value still 0 shows the handler did not
    // run inside it.
    sender.join();
    // The sender's call only queued the wake-up.
    EXPECT_EQ(value, 0);
    io.run();
    EXPECT_TRUE(on_receiver_context);
    EXPECT_EQ(value, 5);
}

TEST(Reply, RefusesAnswersOnceTheReceiverIsGoneOrCancelled) {
    {
        auto [tx, rx] = reply_slot<int>();
        { auto dropped = std::move(rx); }
        EXPECT_FALSE(tx.send(1));
    }
    asio::io_context io;
    auto [tx, rx] = reply_slot<std::shared_ptr<int>>();
    asio::cancellation_signal cancel;
    error_code seen;
    rx.async_receive(asio::bind_cancellation_slot(cancel.slot(), asio::bind_executor(io, [&](error_code ec, auto) { seen = ec; })));
    cancel.emit(asio::cancellation_type::terminal);
    io.run();
    EXPECT_EQ(seen, asio::error::operation_aborted);
    auto value = std::make_shared<int>(3);
    EXPECT_FALSE(tx.send(value));
    // A count of 1 means the refused send left no copy behind in the shared state.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Reply, AWaitDroppedWithItsContextFreesTheCoroutineAndRefusesTheSender) {
    auto [tx, rx] = reply_slot<std::string>();
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    {
        asio::io_context io;
        // Both objects are passed as parameters, not captured, so the frame owns them and watch
        // expires when the frame is destroyed.
        spawn_detached(io, [](ReplyReceiver<std::string> rx, std::shared_ptr<int>) -> asio::awaitable<void> {
            co_await rx.receive();
        }(std::move(rx), std::move(alive)));
        io.poll();
        EXPECT_FALSE(watch.expired());
    }
    // The coroutine frame went with its context although the sender still lives.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(tx.send("late"));
}

// An answer sent from another thread while the receiver's context is being torn down must either
// reach the queue before the context goes or be refused; it must never touch the freed context. The
// race is narrow, so it is run many times (the sanitizers report a touch of freed memory).
TEST(Reply, AnAnswerRacingTheContextsTeardownNeverTouchesTheFreedContext) {
    for (int round = 0; round < 300; ++round) {
        auto [tx, rx] = reply_slot<std::string>();
        auto io = std::make_unique<asio::io_context>();
        spawn_detached(*io, [](ReplyReceiver<std::string> rx) -> asio::awaitable<void> {
            co_await rx.receive();
        }(std::move(rx)));
        // Brings the coroutine to its wait, so the teardown below meets a pending receive.
        io->poll();
        // Counts both threads, releasing send and the context's destruction at about the same
        // moment.
        std::latch start(2);
        std::thread sender([&start, tx = std::move(tx)]() mutable {
            start.arrive_and_wait();
            // The result is ignored because either outcome of the race is valid.
            tx.send("answer");
        });
        start.arrive_and_wait();
        io.reset();
        // The sender uses start by reference, so it must finish before the round's locals go.
        sender.join();
    }
}

}  // namespace ombrix::runtime
