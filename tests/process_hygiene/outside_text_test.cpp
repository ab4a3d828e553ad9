// Paths that aren't UTF-8, through the real program: a temporary folder whose name holds a byte that no
// UTF-8 text can, met by the commands that name files in it. Each call is answered with a clear text,
// and the program goes on answering.

#include <unistd.h>

#include "tests/process_hygiene/support.hpp"

namespace ombrix::hygiene_test {
namespace {

// Files in the folder whose names begin with the prefix.
std::vector<fs::path> files_named(const fs::path& folder, std::string_view prefix) {
    std::vector<fs::path> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error))
        if (entry.path().filename().native().starts_with(prefix)) found.push_back(entry.path());
    return found;
}

TEST(OutsideText, ATemporaryFolderThatIsNotUtf8IsNamedInClearAnswers) {
    const std::string temporary = "tmp\xff";
    DrivenProgram driven(temporary);
    ASSERT_TRUE(driven.main) << "the main window's page did not listen";
    auto& main = driven.main;
    const fs::path folder = driven.sandbox.path(temporary);
    const std::string shown = driven.sandbox.path("tmp").string() + "\\xFF/";

    // A video's default file would be named in the answer: refused before anything is touched.
    auto video = main->run("start_video", {{"fps", 30}});
    ASSERT_TRUE(video.contains("error")) << video;
    const std::string text = video["error"];
    EXPECT_TRUE(text.starts_with("The path " + shown + "ombrix-video-")) << text;
    EXPECT_TRUE(text.ends_with(".mp4 isn't valid UTF-8")) << text;
    EXPECT_EQ(files_named(folder, "ombrix-video-"), std::vector<fs::path>{});
    EXPECT_EQ(main->run("add_video_frame", {{"rect", {0, 0, 1, 1}}}), json({{"error", "No video is being saved"}}));

    // A capture whose default file can't be written names the file in its error.
    fs::remove(folder);
    auto failed = main->run("save_capture", {{"rect", {0, 0, 1, 1}}});
    ASSERT_TRUE(failed.contains("error")) << failed;
    const std::string failure = failed["error"];
    EXPECT_TRUE(failure.starts_with("Couldn't save " + shown + "ombrix-capture-")) << failure;
    EXPECT_TRUE(failure.ends_with(".png: No such file or directory (os error 2)")) << failure;

    // One that can be written is, and the answer says why its path can't be given.
    fs::create_directories(folder);
    EXPECT_EQ(main->run("save_capture", {{"rect", {0, 0, 1, 1}}}),
              json({{"error", "path contains invalid UTF-8 characters"}}));
    EXPECT_EQ(files_named(folder, "ombrix-capture-").size(), 1u);

    // The program goes on answering, a video to a path that can be named included.
    const fs::path named = driven.sandbox.path("work/match.mp4");
    EXPECT_EQ(main->run("start_video", {{"path", named.string()}, {"fps", 30}}), json({{"ok", named.string()}}));
    EXPECT_EQ(main->run("cancel_video"), json({{"ok", nullptr}}));
}

}  // namespace
}  // namespace ombrix::hygiene_test
