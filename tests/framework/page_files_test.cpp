// The memory files on their way to a page's web process, without a page: a bounded number at a time,
// the rest and the calls behind them in turn, and nothing lost or held for ever when the view commits
// another document or the web process ends.

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime/queue_main_thread.hpp"
#include "framework/page_files.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::framework {
namespace {

using Place = PageFiles::Place;

// A main thread of its own for each test, the one before put back after it.
class PageFilesTest : public ::testing::Test {
protected:
    PageFilesTest() : m_before(main_thread()) { set_main_thread(&m_main); }
    ~PageFilesTest() override {
        m_main.stop();
        set_main_thread(m_before);
    }
    // Runs fn on the main thread and waits for it.
    template <class F>
    auto on_main(F fn) {
        return post_and_wait(fn);
    }
    // Waits until everything posted to the main thread so far has run.
    void settle() {
        on_main([] {});
    }

    std::shared_ptr<PageFiles> files = std::make_shared<PageFiles>();

private:
    MainThread* m_before;
    runtime::QueueMainThread m_main;
};

std::vector<Place> fill(PageFiles& files) {
    std::vector<Place> places;
    while (auto place = files.try_place()) places.push_back(*place);
    return places;
}

TEST_F(PageFilesTest, AFileBeyondTheBoundWaitsForOneToBeReleased) {
    auto places = fill(*files);
    ASSERT_EQ(places.size(), PageFiles::kMostFiles);
    std::atomic<bool> placed{false};
    files->place([&](Place) { placed = true; });
    settle();
    EXPECT_FALSE(placed);
    files->release(places.back());
    ASSERT_TRUE(ombrix::testing::eventually([&] { return placed.load(); }));
    EXPECT_FALSE(files->try_place()) << "a file passed the one that waited";
}

TEST_F(PageFilesTest, ACallHeldBehindAWaitingFileIsServedAfterItWithAPlaceForItsAnswer) {
    auto places = fill(*files);
    std::vector<std::string> order;
    std::optional<Place> reserved;
    on_main([&] {
        files->place([&](Place) { order.push_back("file"); });
        EXPECT_TRUE(files->holds_calls());
        files->hold([&] {
            order.push_back("call");
            reserved = files->take_reserved();
        });
    });
    files->release(places[0]);
    files->release(places[1]);
    settle();
    EXPECT_EQ(order, (std::vector<std::string>{"file", "call"}));
    ASSERT_TRUE(reserved) << "the held call had no place for a file answer";
    on_main([&] { EXPECT_FALSE(files->holds_calls()); });

    // A held call that makes no file answer gives its place to what waits next.
    std::atomic<bool> placed{false};
    on_main([&] {
        files->hold([] {});
        files->place([&](Place) { placed = true; });
    });
    files->release(*reserved);
    ASSERT_TRUE(ombrix::testing::eventually([&] { return placed.load(); }));
}

TEST_F(PageFilesTest, FilesSentBeforeACommitNoLongerCountAndTheirLateWordIsIgnored) {
    auto before = fill(*files);
    on_main([&] {
        files->sent_answer(7, before[0]);
        files->forget_sent();
    });
    auto after = fill(*files);
    EXPECT_EQ(after.size(), PageFiles::kMostFiles) << "files of the documents before still counted";
    // The word of the files sent before frees no place of the files sent since.
    on_main([&] { files->answer_released(7); });
    for (auto place : before) files->release(place);
    EXPECT_FALSE(files->try_place());
    files->release(after[0]);
    EXPECT_TRUE(files->try_place());
}

TEST_F(PageFilesTest, AnEndedWebProcessDropsEveryWait) {
    fill(*files);
    std::atomic<bool> placed{false}, served{false};
    on_main([&] {
        files->place([&](Place) { placed = true; });
        files->hold([&] { served = true; });
    });
    // Waiting, or not yet: either way it gets no place once the process has ended.
    auto waiting = std::async(std::launch::async, [&] { return files->wait_place([] { return true; }); });
    files->close();
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(files->try_place());
    settle();
    EXPECT_FALSE(placed);
    EXPECT_FALSE(served);

    // An answer that comes after the end is let go of at once, with all it holds (its file, its call's
    // message), not kept waiting behind places that are never given back.
    auto answer = std::make_shared<int>(0);
    std::weak_ptr<int> kept = answer;
    on_main([&] { files->place([answer = std::move(answer)](Place) {}); });
    settle();
    EXPECT_TRUE(kept.expired()) << "an answer after the end waits for ever";
}

}  // namespace
}  // namespace ombrix::framework
