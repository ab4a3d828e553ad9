// Local file work of the transfers on the runtime's blocking pool, and what a job that fails answers.

#include "tests/storage_sftp/test_runtime.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ombrix::storage_sftp {
namespace {

using namespace ombrix::test;

asio::awaitable<Result<int>> awaited(int outcome) {
    auto work = [outcome]() -> Result<int> {
        if (outcome < 0) throw std::runtime_error("the disk went away");
        if (outcome == 0) return fail("No space left on device (os error 28)");
        return outcome;
    };
    co_return co_await run_blocking(work);
}

asio::awaitable<Status> started_then_awaited(bool throws) {
    auto job = BlockingJob<Status>::start([throws]() -> Status {
        if (throws) throw std::bad_alloc();
        return fail("Is a directory (os error 21)");
    });
    co_return co_await job->result();
}

TEST(BlockingWork, AJobThatThrowsAnswersTheBackgroundTaskTextAndOwnFailuresPassUnchanged) {
    EXPECT_EQ(run(awaited(7)), Result<int>(7));
    EXPECT_EQ(run(awaited(0)).error(), "No space left on device (os error 28)");
    EXPECT_EQ(run(awaited(-1)).error(), "background task failed");
    EXPECT_EQ(run(started_then_awaited(false)).error(), "Is a directory (os error 21)");
    EXPECT_EQ(run(started_then_awaited(true)).error(), "background task failed");
}

}  // namespace
}  // namespace ombrix::storage_sftp
