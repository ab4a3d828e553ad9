// The export commands' behaviour with encoders that the tests control: pacing by the queue of two,
// failures and crashes, cancels, and two exports on one path.
#include "src/video/video_exports.hpp"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/video/support.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::video {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using video_test::run;
using video_test::solid;
using video_test::spawn;

// An encoder that creates its file at the first frame, writes a byte per frame and can be held busy with
// each frame it has taken; it fails or throws at a chosen frame.
struct ControlledEncoder {
    // Guards permits, taken and thread_name, which the test thread and the encoder threads share.
    // Two exports in one test run on the same object, so the counts are theirs together.
    std::mutex mutex;
    std::condition_variable changed;
    int permits = 1 << 30;  // frames it may still finish
    // Frames received since the test began, not since the export began: a second export carries on
    // from the first one's count.
    int taken = 0;
    // Compared with the zero-based index of a frame over the whole test; -1 matches none. The same
    // holds for throw_at.
    int fail_at = -1;
    int throw_at = -1;
    std::string thread_name;

    // Takes away every permit, so the next frame is counted as taken and then blocks in run until
    // allow.
    void hold() {
        std::lock_guard lock(mutex);
        permits = 0;
    }
    void allow(int n) {
        std::lock_guard lock(mutex);
        permits += n;
        changed.notify_all();
    }
    // Gives false at the time limit instead of hanging, so a stuck encoder shows up as a failed
    // assertion.
    bool wait_taken(int n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, ombrix::testing::kWorkLimit, [&] { return taken >= n; });
    }

    Status run(EncoderInput input) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            // Stored before the first receive, so the name is there for a test that has seen a
            // frame taken.
            std::lock_guard lock(mutex);
            thread_name = name;
        }
        // Local to this call, so exports that run at once each write to their own file although
        // they share the counters. The descriptor closes on every way out, a throw included.
        std::optional<UniqueFd> file;
        for (;;) {
            // An empty result means that the senders are gone and the queue is drained, so a
            // finish still gets its queued frames encoded.
            auto frame = input.frames.receive();
            if (!frame) break;
            if (!file) {
                auto created = create_output_file(input);
                if (!created) return fail(created.error());
                file.emplace(std::move(*created));
            }
            int index;
            {
                // The frame is counted before the wait for a permit. A held encoder therefore
                // satisfies wait_taken while it is still busy, and the frame it holds no longer
                // fills a place in the queue.
                std::unique_lock lock(mutex);
                index = taken++;
                changed.notify_all();
                changed.wait(lock, [&] { return permits > 0; });
                --permits;
            }
            // Both failures come after the file was created and before this frame's byte is
            // written, so there is a partial file for the export to delete.
            if (index == throw_at) throw std::runtime_error("the encoder broke");
            if (index == fail_at) return fail("Couldn't encode a video frame: the disk is full (os error 28)");
            (void)!::write(file->get(), "f", 1);
        }
        // Checked before the missing file, so an export cancelled before its first frame ends
        // without the error about having no frames.
        if (input.shared->cancel.load()) return {};
        if (!file) return fail("The video has no frames");
        return {};
    }
};

// Runs the export commands on an encoder the test controls, in a folder of its own. The helpers
// return each command's result directly; a test that expects a command to block uses spawn and
// watches the future.
class Exports : public ::testing::Test {
protected:
    Exports() : exports([this](EncoderInput input) { return encoder.run(std::move(input)); }) {
        // mkdtemp writes the folder's name over the X's, so the string has to be modifiable.
        std::string pattern = (stdfs::temp_directory_path() / "ombrix-exports-test-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    ~Exports() override {
        // A test may stop at a failed assertion with the encoder still held, so permits come first
        // or its thread could stay blocked while the exports end. Added to the initial 1 << 30
        // this still fits in an int. The folder goes last, after the encoders that write into it.
        encoder.allow(1 << 20);
        end_video_exports(exports);
        stdfs::remove_all(folder);
    }
    std::string at(const std::string& name) const { return (folder / name).string(); }
    Result<std::string> start(const std::string& label, std::optional<std::string> path, std::uint64_t fps = 30) {
        return run(start_video(exports, label, std::move(path), fps));
    }
    Status frame(const std::string& label) { return run(hand_over_frame(exports, label, solid(4, 4, {9, 9, 9}))); }
    Status finish(const std::string& label) { return run(stop_video_export(exports, label, false)); }
    Status cancel(const std::string& label) { return run(stop_video_export(exports, label, true)); }

    // Declared before exports, whose callback uses it, so it is built first and destroyed last.
    ControlledEncoder encoder;
    VideoExports exports;
    stdfs::path folder;
};

TEST_F(Exports, StartRefusesBadPathsAndRatesBeforeTouchingAnything) {
    ASSERT_TRUE(start("main", at("running.mp4")));
    // Path and rate are both wrong here: the path's error wins, so it is checked first.
    EXPECT_EQ(start("main", std::string("relative.mp4"), 0).error(), "The path must be absolute");
    EXPECT_EQ(start("main", std::string(""), 30).error(), "The path must be absolute");
    EXPECT_EQ(start("main", at("a.mp4"), 0).error(), "The frame rate must be positive");
    EXPECT_EQ(start("main", at("a.mp4"), 1001).error(), "The frame rate must be at most 1000");
    // The running export was left alone.
    EXPECT_TRUE(exports.has("main"));
    ASSERT_TRUE(frame("main"));
    EXPECT_TRUE(finish("main"));
    EXPECT_TRUE(stdfs::exists(at("running.mp4")));
}

TEST_F(Exports, WithoutAPathTheVideoGoesToTheTemporaryFolderUnderTheClock) {
    // Only the start needs the variable. It is unset before the first assertion, so a failure here
    // can't leave it set for later tests.
    setenv("TMPDIR", folder.c_str(), 1);
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    auto path = start("main", std::nullopt);
    unsetenv("TMPDIR");
    ASSERT_TRUE(path) << path.error();
    auto name = stdfs::path(*path).filename().string();
    ASSERT_TRUE(name.starts_with("ombrix-video-") && name.ends_with(".mp4")) << name;
    // The prefix has 13 characters and the ending 4, hence the 17. With a 13-digit millisecond
    // count the name has 30 characters, and substr(13, 13) is the number alone.
    EXPECT_GE(std::stoll(name.substr(13, name.size() - 17)), before.count());
    EXPECT_EQ(stdfs::path(*path).parent_path(), folder);
    // The file appears only with the first frame, so one is needed before the permissions can be
    // read.
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(finish("main"));
    // A default name in the shared temporary folder is its owner's only.
    EXPECT_EQ(stdfs::status(*path).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST_F(Exports, WithoutAnExportFramesAreRefusedAndEndingChangesNothing) {
    EXPECT_EQ(frame("main").error(), "No video is being saved");
    EXPECT_TRUE(finish("main"));
    EXPECT_TRUE(cancel("main"));
}

TEST_F(Exports, TheEncoderRunsOnAThreadNamedVideoEncoder) {
    ASSERT_TRUE(start("main", at("named.mp4")));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(1));
    // The lock is released when the test body ends, before the fixture's destructor calls allow,
    // which takes the same mutex.
    std::lock_guard lock(encoder.mutex);
    EXPECT_EQ(encoder.thread_name, "video-encoder");
}

TEST_F(Exports, AThirdFrameWaitsWhileTwoAreQueuedAndTheEncoderIsBusy) {
    ASSERT_TRUE(start("main", at("paced.mp4")));
    encoder.hold();
    ASSERT_TRUE(frame("main"));
    // Without this wait the first frame might still be in the queue, and the third call below
    // would block the test itself.
    ASSERT_TRUE(encoder.wait_taken(1));
    // The encoder is busy with the first frame; two more fill the queue.
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(frame("main"));
    auto third = spawn(hand_over_frame(exports, "main", solid(4, 4, {1, 1, 1})));
    EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout);
    // One permit lets the encoder finish the first frame and take the second. That frees one place
    // in the queue, which the waiting frame fills.
    encoder.allow(1);
    ASSERT_EQ(third.wait_for(ombrix::testing::kWorkLimit), std::future_status::ready);
    EXPECT_TRUE(third.get());
    encoder.allow(10);
    // Finish waits for the queued frames: all four were encoded.
    ASSERT_TRUE(finish("main"));
    std::lock_guard lock(encoder.mutex);
    EXPECT_EQ(encoder.taken, 4);
    // One byte per frame: the one held, the two queued and the one that waited.
    EXPECT_EQ(stdfs::file_size(at("paced.mp4")), 4u);
}

TEST_F(Exports, AnEncoderFailureEndsTheExportAndDeletesItsFile) {
    auto path = at("failing.mp4");
    encoder.fail_at = 1;
    ASSERT_TRUE(start("main", path));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(2));
    // The encoder has ended: the next frame finds it gone and answers its error.
    for (int i = 0; i < 100 && exports.has("main"); ++i) {
        // The encoder counts the failing frame before it returns, so a frame sent just afterwards
        // may still find room in the queue. Hence the repeated tries until one reports the error.
        auto sent = frame("main");
        if (!sent) {
            EXPECT_EQ(sent.error(), "Couldn't encode a video frame: the disk is full (os error 28)");
            break;
        }
    }
    EXPECT_FALSE(exports.has("main"));
    EXPECT_FALSE(stdfs::exists(path));

    // The same failure found by finish, and by cancel, which answers success.
    encoder.fail_at = 3;
    // The count goes on from the first export, which took frames 0 and 1. This one takes 2 and 3
    // and fails at its second; the next takes 4 and 5, so it fails at 5.
    ASSERT_TRUE(start("main", path));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(4));
    EXPECT_EQ(finish("main").error(), "Couldn't encode a video frame: the disk is full (os error 28)");
    EXPECT_FALSE(stdfs::exists(path));
    encoder.fail_at = 5;
    ASSERT_TRUE(start("main", path));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(6));
    EXPECT_TRUE(cancel("main"));
    EXPECT_FALSE(stdfs::exists(path));
}

TEST_F(Exports, AnEncoderThatThrowsIsReportedAsCrashed) {
    encoder.throw_at = 0;
    ASSERT_TRUE(start("main", at("crash.mp4")));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(1));
    // The exception ends up as this export's error instead of leaving the encoder's thread, and
    // the file created before the throw is deleted like that of any failure.
    EXPECT_EQ(finish("main").error(), "The encoder crashed");
    EXPECT_FALSE(stdfs::exists(at("crash.mp4")));
}

TEST_F(Exports, StartingAgainCancelsTheWindowsExportAndReplacesAnExistingFile) {
    auto first = at("first.mp4"), second = at("second.mp4");
    std::ofstream(second) << "an older video";
    ASSERT_TRUE(start("main", first));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(1));
    ASSERT_TRUE(stdfs::exists(first));
    // The same label again: by the time this returns, the cancel is complete and the first file is
    // gone, so no polling is needed.
    ASSERT_TRUE(start("main", second));
    EXPECT_FALSE(stdfs::exists(first));
    // The older file at the new path was deleted; the encoder creates its own at the first frame.
    EXPECT_FALSE(stdfs::exists(second));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(finish("main"));
    // A single byte for the single frame, where the older file had 14.
    EXPECT_EQ(stdfs::file_size(second), 1u);
}

TEST_F(Exports, AFileThatCantBeReplacedFailsTheStartAfterTheOldExportWasCancelled) {
    auto first = at("first.mp4");
    ASSERT_TRUE(start("main", first));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(1));
    // A folder that isn't empty stands at the target path, so it can't be deleted as a file.
    stdfs::create_directories(folder / "taken.mp4" / "inside");
    auto taken = at("taken.mp4");
    EXPECT_EQ(start("main", taken).error(), "Couldn't replace " + taken + ": Is a directory (os error 21)");
    EXPECT_FALSE(exports.has("main"));
    EXPECT_FALSE(stdfs::exists(first));
    EXPECT_TRUE(stdfs::exists(folder / "taken.mp4" / "inside"));
}

TEST_F(Exports, TwoWindowsOnOnePathLeaveTheFirstExportsFileAlone) {
    auto path = at("shared.mp4");
    ASSERT_TRUE(start("main", path));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(1));
    // The same file written another way.
    auto other_spelling = (folder / "." / "shared.mp4").string();
    // The claim is on the file rather than on the text of its path, while the message repeats the
    // path as the caller wrote it.
    EXPECT_EQ(start("window-1", other_spelling).error(),
              "Couldn't replace " + other_spelling + ": Device or resource busy (os error 16)");
    EXPECT_TRUE(stdfs::exists(path));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(finish("main"));
    EXPECT_EQ(stdfs::file_size(path), 2u);
    // Once the first export has ended, the path is free again.
    ASSERT_TRUE(start("window-1", path));
    // The start itself deletes the finished video, and no frame has come yet to create a new one.
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_TRUE(cancel("window-1"));
}

// Every spelling of one file meets in one claim: a path through a link to its folder and the folder's
// own path, and a link at the path, which the first export has replaced with its own file.
TEST_F(Exports, TwoWindowsOnOneFileThroughALinkLeaveTheFirstExportsFileAlone) {
    stdfs::create_directories(folder / "real");
    stdfs::create_directory_symlink(folder / "real", folder / "linked");
    std::ofstream(at("older.mp4")) << "an older video";
    stdfs::create_symlink(at("older.mp4"), at("link.mp4"));
    struct Case {
        std::string first, second;
    };
    // In the second case both starts use the link's own path. By the second start a regular file
    // stands there, and it must still count as the file claimed through the link.
    const Case cases[] = {{at("linked/shared.mp4"), at("real/shared.mp4")}, {at("link.mp4"), at("link.mp4")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " then " + c.second);
        ASSERT_TRUE(start("main", c.first));
        ASSERT_TRUE(frame("main"));
        // The second start must come when the first export's file is already on disk, with the
        // link replaced.
        ASSERT_TRUE(encoder.wait_taken(1));
        EXPECT_EQ(start("window-1", c.second).error(),
                  "Couldn't replace " + c.second + ": Device or resource busy (os error 16)");
        ASSERT_TRUE(frame("main"));
        ASSERT_TRUE(finish("main"));
        EXPECT_EQ(stdfs::file_size(c.first), 2u);
        std::lock_guard lock(encoder.mutex);
        // Back to zero, or the next round's wait_taken(1) would be met at once by this round's two
        // frames.
        encoder.taken = 0;
    }
    // The link was replaced, never followed: the file it pointed to is as it was.
    EXPECT_FALSE(stdfs::is_symlink(at("link.mp4")));
    EXPECT_EQ(stdfs::file_size(at("older.mp4")), 14u);
}

TEST_F(Exports, ACancelDeletesOnlyTheFileThisExportCreated) {
    auto path = at("moved.mp4");
    ASSERT_TRUE(start("main", path));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(1));
    // Another program puts a file of its own at the path while the export runs.
    auto replacement = at("replacement");
    std::ofstream(replacement) << "not the export's";
    // The rename puts a different file under the same name, while the encoder keeps its descriptor
    // on the one it created. A cancel that went by the path alone would delete the newcomer.
    stdfs::rename(replacement, path);
    EXPECT_TRUE(cancel("main"));
    ASSERT_TRUE(stdfs::exists(path));
    // The 16 characters of the replacement's text, untouched.
    EXPECT_EQ(stdfs::file_size(path), 16u);
}

TEST_F(Exports, AFrameUnderWayIsEncodedBeforeAFinishCompletes) {
    auto path = at("racing.mp4");
    ASSERT_TRUE(start("main", path));
    encoder.hold();
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(encoder.wait_taken(1));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(frame("main"));
    // One frame is held and two fill the queue, so this fourth one is stuck in its send when the
    // finish begins.
    auto waiting = spawn(hand_over_frame(exports, "main", solid(4, 4, {1, 1, 1})));
    ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
    auto finishing = spawn(stop_video_export(exports, "main", false));
    // The finish removes the export's name before it waits for the encoder, which is still held,
    // so the name goes while the finish is pending.
    for (int i = 0; i < 1000 && exports.has("main"); ++i) std::this_thread::sleep_for(5ms);
    // A frame that arrives after the removal finds no export.
    EXPECT_EQ(frame("main").error(), "No video is being saved");
    encoder.allow(10);
    ASSERT_EQ(waiting.wait_for(ombrix::testing::kWorkLimit), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    ASSERT_EQ(finishing.wait_for(ombrix::testing::kWorkLimit), std::future_status::ready);
    EXPECT_TRUE(finishing.get());
    // All four frames, the one still waiting to be sent included: the finish doesn't end the
    // stream under a send that had already begun.
    EXPECT_EQ(stdfs::file_size(path), 4u);
}

TEST_F(Exports, ClosingAWindowCancelsItsExportAsATask) {
    auto path = at("closed.mp4");
    ASSERT_TRUE(start("window-2", path));
    ASSERT_TRUE(frame("window-2"));
    ASSERT_TRUE(encoder.wait_taken(1));
    clean_window_video_exports(&video_test::workers().io(), exports, "window-2");
    // The cancel runs as a task on the workers, so the file may outlast the call; the loop gives
    // it up to ten seconds.
    for (int i = 0; i < 1000 && stdfs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(stdfs::exists(path));
    EXPECT_FALSE(exports.has("window-2"));
}

TEST_F(Exports, EndingThemAllCancelsEveryExport) {
    ASSERT_TRUE(start("main", at("a.mp4")));
    ASSERT_TRUE(start("window-1", at("b.mp4")));
    ASSERT_TRUE(frame("main"));
    ASSERT_TRUE(frame("window-1"));
    // The count covers both exports, and each has sent one frame, so at two both files exist.
    ASSERT_TRUE(encoder.wait_taken(2));
    // Unlike closing a window, this returns only when the cancels are done, so the files are
    // checked at once. The fixture's destructor calls it again with no exports left.
    end_video_exports(exports);
    EXPECT_FALSE(exports.has("main"));
    EXPECT_FALSE(stdfs::exists(at("a.mp4")));
    EXPECT_FALSE(stdfs::exists(at("b.mp4")));
}

}  // namespace
}  // namespace ombrix::video
