// The command table's rows for captures and videos: names, argument faults and the answers that need no
// window, through the dispatcher with a real runtime.
#include "src/app/commands.hpp"

#include <gtest/gtest.h>

#include "src/video/video_exports.hpp"
#include "tests/support/framework_fakes.hpp"
#include "tests/video/support.hpp"

namespace ombrix::video {
namespace {

using framework::Answer;
using nlohmann::json;

// Calls commands by name with JSON arguments through app::command_dispatcher and compares the
// answers. Each call is made as if from a fake window labelled "main" with fake channels, and the
// helper blocks until the answer arrives. The registry holding VideoExports belongs to the
// fixture, so calls within one test share their exports while googletest gives the next test a
// fresh set. The pool and io services are borrowed from video_test::workers(), which must outlive
// the fixture.
class VideoCommands : public testing::Test {
protected:
    VideoCommands() {
        states.manage<VideoExports>();
        services.pool = &video_test::workers().blocking_pool();
        services.io = &video_test::workers().io();
    }

    Answer call(std::string name, json args) {
        auto test_call = framework::testing::make_test_call(
            {std::move(name), std::move(args), {}, std::make_shared<framework::testing::FakeWindow>("main"),
             std::make_shared<framework::testing::FakeChannels>(), nullptr, &states});
        EXPECT_TRUE(app::command_dispatcher(std::move(test_call.call), services));
        // The dispatcher's return value says only that it took the command; the answer comes
        // separately. If none arrives, an error with a recognisable text stands in, so the
        // comparison fails with a readable message.
        auto answer = test_call.answer->wait();
        return answer ? *answer : Answer::error("(no answer)");
    }

    framework::StateRegistry states;
    app::CommandServices services;
};

TEST_F(VideoCommands, TheSixNamesAreCommands) {
    for (auto name : {"save_capture", "copy_capture", "start_video", "add_video_frame", "finish_video", "cancel_video"})
        EXPECT_TRUE(app::is_command(name)) << name;
}

TEST_F(VideoCommands, ArgumentFaultsAreAnsweredBeforeTheBodyRuns) {
    struct Case {
        const char* name;
        json args;
        const char* text;
    };
    // 4294967296 is one more than a u32 holds and fails while arguments are read; 4294967295 fits,
    // so it reaches the body and meets the limit of 1000. A relative path is reported ahead of a
    // zero frame rate, and ahead of any capture. A drive letter does not make a path absolute
    // here. A rectangle may be an array of four numbers or an object with named sides.
    const Case cases[] = {
        {"start_video", json::object(), "invalid args `fps` for command `start_video`: command start_video missing required key fps"},
        {"start_video", {{"fps", "30"}}, "invalid args `fps` for command `start_video`: invalid type: string \"30\", expected u32"},
        {"start_video", {{"fps", -1}}, "invalid args `fps` for command `start_video`: invalid value: integer `-1`, expected u32"},
        {"start_video", {{"fps", 4294967296u}},
         "invalid args `fps` for command `start_video`: invalid value: integer `4294967296`, expected u32"},
        {"start_video", {{"fps", 2.5}}, "invalid args `fps` for command `start_video`: invalid type: floating point `2.5`, expected u32"},
        {"start_video", {{"path", 5}, {"fps", 30}}, "invalid args `path` for command `start_video`: invalid type: integer `5`, expected a string"},
        {"start_video", {{"path", "video.mp4"}, {"fps", 0}}, "The path must be absolute"},
        {"start_video", {{"fps", 0}}, "The frame rate must be positive"},
        {"start_video", {{"fps", 4294967295u}}, "The frame rate must be at most 1000"},
        {"add_video_frame", {{"rect", {0, 0}}},
         "invalid args `rect` for command `add_video_frame`: invalid length 2, expected struct CaptureRect with 4 elements"},
        {"save_capture", {{"rect", {0, 0, 1, 1}}, {"path", true}},
         "invalid args `path` for command `save_capture`: invalid type: boolean `true`, expected a string"},
        {"save_capture", {{"rect", {0, 0, 1, 1}}, {"path", "C:\\pictures\\x.png"}}, "The path must be absolute"},
        {"copy_capture", {{"rect", {{"left", 0}, {"top", 0}, {"right", 2}, {"bottom", 1}}}}, "The capture area is outside the window"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto answer = call(c.name, c.args);
        ASSERT_EQ(answer.kind, Answer::Kind::Error);
        EXPECT_EQ(answer.value, c.text);
    }
    // None of the refused `start_video` calls may leave an export behind for the window, or a
    // later start or finish would meet a video that never began.
    EXPECT_FALSE(states.find<VideoExports>()->has("main"));
}

TEST_F(VideoCommands, EndingWithoutAnExportAnswersNullAndAFrameCapturesFirst) {
    // Finishing or cancelling with nothing started is not a fault: both answer null, so a caller
    // need not track whether a video is running.
    EXPECT_EQ(call("finish_video", json::object()).value, nullptr);
    EXPECT_EQ(call("cancel_video", json::object()).value, nullptr);
    // The capture comes before the look-up: a window that can't be captured answers that first.
    auto frame = call("add_video_frame", {{"rect", {0, 0, 1, 1}}});
    // No video was started in this test, yet the error is about the window and not about a missing
    // export, which pins the order of the two steps.
    ASSERT_EQ(frame.kind, Answer::Kind::Error);
    EXPECT_EQ(frame.value, "runtime error: failed to send message to the webview");
}

}  // namespace
}  // namespace ombrix::video
