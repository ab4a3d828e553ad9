#include "base/runtime/runtime.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime/async.hpp"
#include "base/runtime/reply.hpp"

namespace ombrix::runtime {

namespace {
using namespace std::chrono_literals;
namespace asio = boost::asio;

template <class T>
T get(std::future<T>& f) {
    if (f.wait_for(30s) != std::future_status::ready) throw std::runtime_error("timed out");
    return f.get();
}

// Sets a flag when the coroutine frame that holds it is destroyed.
struct DestroyFlag {
    std::atomic<bool>* flag;
    ~DestroyFlag() { *flag = true; }
};
}  // namespace

TEST(Runtime, TakesItsWorkerCountFromTheOptionsOrTheEnvironment) {
    EXPECT_EQ(Runtime({.workers = 3}).worker_count(), 3u);
    ::setenv("OMBRIX_WORKER_THREADS", "5", 1);
    EXPECT_EQ(default_worker_count(), 5u);
    for (const char* bad : {"0", "-2", "two", ""}) {
        ::setenv("OMBRIX_WORKER_THREADS", bad, 1);
        EXPECT_EQ(default_worker_count(), std::max(1u, std::thread::hardware_concurrency())) << bad;
    }
    ::unsetenv("OMBRIX_WORKER_THREADS");
}

TEST(Runtime, AwaitsBlockingWorkAndResumesOnAWorker) {
    Runtime runtime({.workers = 2});
    runtime.start();
    std::promise<std::string> answer;
    // Coroutines take what they use as parameters: a capturing lambda would be gone once started.
    spawn_detached(runtime.io(), [](Runtime& runtime, std::promise<std::string>& answer) -> asio::awaitable<void> {
        auto result = co_await blocking([] {
            // The job runs outside the runtime's workers.
            return Runtime::current() == nullptr ? std::string("off the workers") : std::string("on a worker");
        });
        const bool resumed_on_worker = Runtime::current() == &runtime;
        answer.set_value(*result + (resumed_on_worker ? ", resumed on a worker" : ", resumed elsewhere"));
    }(runtime, answer));
    auto f = answer.get_future();
    EXPECT_EQ(get(f), "off the workers, resumed on a worker");
}

TEST(Runtime, SpawnReportsTheTasksValueOrFailure) {
    Runtime runtime({.workers = 2});
    runtime.start();
    std::promise<Result<int>> value, failure;
    spawn(runtime.io().get_executor(), []() -> asio::awaitable<int> { co_return 7; }(),
          [&](Result<int> r) { value.set_value(std::move(r)); });
    const auto id = spawn(runtime.io().get_executor(), []() -> asio::awaitable<int> {
        throw std::runtime_error("robot unreachable");
        co_return 0;
    }(), [&](Result<int> r) { failure.set_value(std::move(r)); });
    auto f1 = value.get_future();
    auto f2 = failure.get_future();
    EXPECT_EQ(get(f1).value(), 7);
    EXPECT_EQ(get(f2).error(), fmt::format("task {} panicked with message \"robot unreachable\"", id));
}

TEST(Runtime, BlockingFailureReachesTheAwaitingCoroutineAsText) {
    asio::io_context io;
    BlockingPool pool;
    std::optional<Status> seen;
    spawn_detached(io, [](BlockingPool& pool, std::optional<Status>& seen) -> asio::awaitable<void> {
        seen = co_await blocking(pool, []() -> void { throw std::runtime_error("boom"); });
    }(pool, seen));
    io.run();
    ASSERT_TRUE(seen.has_value());
    EXPECT_TRUE(seen->error().starts_with("task ")) << seen->error();
    EXPECT_TRUE(seen->error().ends_with(" panicked with message \"boom\"")) << seen->error();
}

TEST(Runtime, ABlockingWaitDroppedWithItsContextLetsTheJobFinishIntoNothing) {
    BlockingPool pool;
    std::atomic<bool> frame_destroyed{false};
    std::promise<void> job_started, release_job;
    std::promise<bool> job_finished;
    {
        asio::io_context io;
        spawn_detached(io, [](BlockingPool& pool, std::atomic<bool>* flag, std::promise<void>& started,
                              std::promise<void>& release, std::promise<bool>& finished) -> asio::awaitable<void> {
            DestroyFlag guard{flag};
            co_await blocking(pool, [started = &started, release = &release, finished = &finished] {
                started->set_value();
                release->get_future().wait();
                finished->set_value(true);
            });
        }(pool, &frame_destroyed, job_started, release_job, job_finished));
        io.poll();
        job_started.get_future().wait();
    }
    // The context took the waiting coroutine with it although the job still runs.
    EXPECT_TRUE(frame_destroyed);
    release_job.set_value();
    auto f = job_finished.get_future();
    EXPECT_TRUE(get(f));
    pool.shutdown();
}

// A job that ends while the awaiting coroutine's context is being torn down must either queue the
// resumption before the context goes or drop it; it must never touch the freed context. The race is
// narrow, so it is run many times (the sanitizers report a touch of freed memory).
TEST(Runtime, ABlockingJobEndingDuringTheContextsTeardownNeverTouchesTheFreedContext) {
    BlockingPool pool;
    // Every round's latches live to the end, as a job may still be leaving its latch when its round ends.
    std::vector<std::unique_ptr<std::latch>> latches;
    for (int round = 0; round < 300; ++round) {
        std::latch* started = latches.emplace_back(std::make_unique<std::latch>(1)).get();
        std::latch* start = latches.emplace_back(std::make_unique<std::latch>(2)).get();
        auto io = std::make_unique<asio::io_context>();
        spawn_detached(*io, [](BlockingPool& pool, std::latch* started, std::latch* start) -> asio::awaitable<void> {
            co_await blocking(pool, [started, start] {
                started->count_down();
                start->arrive_and_wait();
                return 1;
            });
        }(pool, started, start));
        io->poll();
        started->wait();
        start->arrive_and_wait();
        io.reset();
    }
    pool.shutdown();
}

TEST(Runtime, StopsCleanlyWithTasksStillWaiting) {
    std::atomic<bool> frame_destroyed{false};
    std::promise<void> waiting, job_started, release_job;
    std::promise<Result<int>> outcome;
    auto [sender, receiver] = reply_slot<int>();
    {
        Runtime runtime({.workers = 2, .blocking = {.max_threads = 1}});
        runtime.start();
        spawn(runtime.io().get_executor(),
              [](ReplyReceiver<int> rx, std::atomic<bool>* flag, std::promise<void>* waiting) -> asio::awaitable<int> {
                  DestroyFlag guard{flag};
                  waiting->set_value();
                  auto v = co_await rx.receive();
                  co_return v.value_or(-1);
              }(std::move(receiver), &frame_destroyed, &waiting),
              [&](Result<int> r) { outcome.set_value(std::move(r)); });
        runtime.blocking_pool().spawn([&] {
            job_started.set_value();
            release_job.get_future().wait();
        }, [](Status) {});
        waiting.get_future().wait();
        job_started.get_future().wait();
        runtime.stop();
        release_job.set_value();
        // Leaving the scope joins every worker and pool thread.
    }
    // The waiting task was dropped with the runtime and its owner was told so.
    EXPECT_TRUE(frame_destroyed);
    auto f = outcome.get_future();
    EXPECT_TRUE(get(f).error().ends_with(" was cancelled"));
    // The receiver went with its task, so a late answer is refused.
    EXPECT_FALSE(sender.send(1));
}

}  // namespace ombrix::runtime
