/*
 * Checks that lock_sync gives the right to sync to one window at a time, and the lock file to one
 * SyncLock at a time. Each test hands it a SyncLock, a window label and a host of two callbacks:
 * one tells whether a window still exists, the other names the folder for the lock file. FakeHost
 * answers both from plain fields that a test changes between calls.
 */
#include "src/app/sync_lock.hpp"

#include <set>

#include <gtest/gtest.h>

#include "tests/lib/support.hpp"

namespace ombrix::app {
namespace {

using test_support::TempDir;

struct FakeHost {
    std::set<std::string, std::less<>> windows;
    std::string folder;
    int folder_lookups = 0;

    SyncLockHost host() {
        // Both callbacks capture this, so the FakeHost must outlive the hosts made from it. They
        // read the fields when called, so later erases and inserts count.
        return {[this](std::string_view label) { return windows.contains(label); },
                [this]() -> Result<std::filesystem::path> {
                    ++folder_lookups;
                    return folder;
                }};
    }
};

TEST(LockSync, GivesTheRightToOneWindowAndPassesItOnWhenThatWindowIsGone) {
    TempDir dir;
    FakeHost fake{{"main", "window-1"}, dir / "app/data"};
    SyncLock lock;
    EXPECT_EQ(lock_sync(lock, "main", fake.host()), true);
    EXPECT_TRUE(std::filesystem::exists(dir / "app/data/log-sync.lock"));
    EXPECT_EQ(lock_sync(lock, "main", fake.host()), true);
    EXPECT_EQ(lock_sync(lock, "window-1", fake.host()), false);
    fake.windows.erase("main");
    EXPECT_EQ(lock_sync(lock, "window-1", fake.host()), true);
    fake.windows.insert("window-2");
    EXPECT_EQ(lock_sync(lock, "window-2", fake.host()), false);
    // Five calls, one lookup: passing the right from main to window-1 reuses the lock already
    // held.
    EXPECT_EQ(fake.folder_lookups, 1);
}

TEST(LockSync, AnotherProcessGetsFalseUntilTheHolderEnds) {
    TempDir dir;
    FakeHost fake{{"main"}, dir.path().string()};
    test_support::write_text(dir / "log-sync.lock", "kept");
    // A lock of its own opens the file afresh, which the system treats as a second owner, as it does
    // for a second process.
    auto first = std::make_unique<SyncLock>();
    SyncLock second;
    EXPECT_EQ(lock_sync(*first, "main", fake.host()), true);
    EXPECT_EQ(lock_sync(second, "main", fake.host()), false);
    EXPECT_EQ(lock_sync(second, "main", fake.host()), false);
    first.reset();
    EXPECT_EQ(lock_sync(second, "main", fake.host()), true);
    // Locking must open the file without truncating it.
    EXPECT_EQ(test_support::read_text(dir / "log-sync.lock"), "kept");
}

TEST(LockSync, AnswersFolderFailuresAndTriesAgainNextTime) {
    TempDir dir;
    test_support::write_text(dir / "blocker", "");
    FakeHost fake{{"main"}, dir / "blocker/data"};
    SyncLock lock;
    // A plain file stands where a parent folder is needed, which Linux reports as error 20.
    EXPECT_EQ(lock_sync(lock, "main", fake.host()).error(), "Not a directory (os error 20)");
    std::filesystem::remove(dir / "blocker");
    EXPECT_EQ(lock_sync(lock, "main", fake.host()), true);
}

TEST(LockSync, AnswersUnknownPathWhenThereIsNoAppDataFolder) {
    SyncLock lock;
    SyncLockHost host{[](std::string_view) { return true; }, []() -> Result<std::filesystem::path> { return fail("unknown path"); }};
    EXPECT_EQ(lock_sync(lock, "main", host).error(), "unknown path");
}

}  // namespace
}  // namespace ombrix::app
