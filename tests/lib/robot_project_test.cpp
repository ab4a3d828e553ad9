/*
 * Checks the commands that write into a robot project's folder: its config file and its models.
 * The config commands take the folder and the text as plain arguments and need the folder to
 * exist. write_project_model takes a raw request instead, with the folder and the file in
 * percent-encoded headers, and creates folders that are missing. model_path_below_folder decides
 * which model names are accepted and rebuilds them with forward slashes.
 */
#include "src/app/robot_project.hpp"

#include <gtest/gtest.h>

#include "tests/lib/support.hpp"

namespace ombrix::app {
namespace {

using common::Bytes;
using test_support::TempDir;
using test_support::read_text;
using test_support::write_text;

TEST(WriteRobotConfig, AcceptsOnlyTheTwoConfigNames) {
    TempDir dir;
    // The name must match exactly: another case, a leading space, a folder part or a longer ending
    // is refused, and the error repeats the name as sent.
    for (auto file : {"OMBRIX.JSON", " ombrix.json", "sub/ombrix.json", "..\\ombrix.jsonc", "ombrix.json5", ""}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(write_robot_config({dir.path().string(), file, "{}"}).error(),
                  std::string(file) + " isn't a robot config");
    }
    for (auto file : {"ombrix.json", "ombrix.jsonc"}) {
        SCOPED_TRACE(file);
        // The earlier text is longer than the new one, so a write that didn't cut the file would
        // leave a tail behind.
        write_text(dir / file, "a much longer earlier configuration");
        ASSERT_TRUE(write_robot_config({dir.path().string(), file, "{\"v\":2}"}).has_value());
        EXPECT_EQ(read_text(dir / file), "{\"v\":2}");
    }
}

TEST(CreateRobotConfig, CreatesOnceAndNeverTouchesAnExistingFile) {
    TempDir dir;
    // An empty text still creates the file, so the next create fails although the file held
    // nothing.
    ASSERT_TRUE(create_robot_config({dir.path().string(), ""}).has_value());
    EXPECT_EQ(read_text(dir / "ombrix.jsonc"), "");
    write_text(dir / "ombrix.jsonc", "first");
    // Error 17 is EEXIST. The earlier text must still be there afterwards, which the next line
    // checks.
    EXPECT_EQ(create_robot_config({dir.path().string(), "second"}).error(), "File exists (os error 17)");
    EXPECT_EQ(read_text(dir / "ombrix.jsonc"), "first");
}

// Unlike write_project_model, neither config command creates the folder it is given.
TEST(RobotConfigCommands, CreateNoMissingFolder) {
    TempDir dir;
    EXPECT_EQ(create_robot_config({dir / "missing", "{}"}).error(), "No such file or directory (os error 2)");
    EXPECT_EQ(write_robot_config({dir / "missing", "ombrix.json", "{}"}).error(),
              "No such file or directory (os error 2)");
    EXPECT_EQ(create_robot_config({std::string("a\0b", 3), "{}"}).error(),
              "strings passed to WinAPI cannot contain NULs");
}

TEST(ModelPath, AcceptsPlainNamesBelowTheFolderEndingInGlb) {
    struct Case {
        const char* path;
        const char* rebuilt;
    };
    // Backslashes become slashes, and empty or "." parts inside the path drop out, so
    // "a//b/./c.Glb" gives "a/b/c.Glb". The ending is compared without regard to case but kept as
    // written.
    const Case cases[] = {
        {"robot.glb", "robot.glb"},          {"models/arm.glb", "models/arm.glb"},
        {"models\\arm.GLB", "models/arm.GLB"}, {"a//b/./c.Glb", "a/b/c.Glb"},
        {".glb", ".glb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(model_path_below_folder(c.path), c.rebuilt);
    }
}

TEST(ModelPath, RefusesPathsThatLeaveTheFolderOrAreNoModel) {
    // A leading "./" is refused although "." further in is dropped. Any ".." is refused too, even
    // in "a/../b.glb", which would end up inside the folder. Rooted paths, drive prefixes, a
    // trailing separator and other endings are refused as well.
    for (auto path : {"", "./a.glb", "a/../b.glb", "../a.glb", "a/..", "/a.glb", "\\a.glb", "C:a.glb", "c:\\a.glb",
                      "\\\\server\\share\\a.glb", "a.glb/", "a.glb\\", "a.gltf"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(model_path_below_folder(path), std::nullopt);
    }
}

TEST(WriteProjectModel, CreatesTheWholeFolderChainAndWritesTheBytes) {
    TempDir dir;
    // "%20" becomes a space and "%2F" a slash, so the request names the folder "new project" and
    // the file "models/Arm.glb". Neither "new project" nor "models" exists yet.
    RawRequest request{Bytes{1, 2, 3, 4},
                       {{"Ombrix-Folder", dir / "new%20project"}, {"ombrix-file", "models%2FArm.glb"}}};
    ASSERT_TRUE(write_project_model(request).has_value());
    EXPECT_EQ(read_text(dir / "new project/models/Arm.glb"), "\x01\x02\x03\x04");
}

TEST(WriteProjectModel, ReadsAJsonArrayOfBytesAndAnEmptyRawBody) {
    TempDir dir;
    Headers headers{{"ombrix-folder", dir.path().string()}, {"ombrix-file", "m.glb"}};
    // A JSON body works as well when it is an array of numbers, each of which becomes one byte.
    ASSERT_TRUE(write_project_model({nlohmann::json::parse("[1,2,3]"), headers}).has_value());
    EXPECT_EQ(read_text(dir / "m.glb"), "\x01\x02\x03");
    // An empty raw body is valid: it leaves the three-byte file from the step before with no
    // content.
    ASSERT_TRUE(write_project_model({Bytes{}, headers}).has_value());
    EXPECT_EQ(read_text(dir / "m.glb"), "");
}

TEST(WriteProjectModel, AnswersTheFirstFailureInOrder) {
    TempDir dir;
    const std::string folder = dir.path().string();
    struct Case {
        const char* name;
        RawRequest request;
        std::string error;
    };
    // With no headers at all, the folder header is the one reported. The model path is decoded
    // before it is checked, so "..%2Fx.glb" is refused as "../x.glb". 256 is one above the largest
    // byte.
    const Case cases[] = {
        {"no headers", {Bytes{}, {}}, "Missing the ombrix-folder header"},
        {"no file header", {Bytes{}, {{"ombrix-folder", folder}}}, "Missing the ombrix-file header"},
        {"file not UTF-8",
         {Bytes{}, {{"ombrix-folder", folder}, {"ombrix-file", "%FF.glb"}}},
         "Couldn't read the ombrix-file header: invalid utf-8 sequence of 1 bytes from index 0"},
        {"escaping model path",
         {Bytes{}, {{"ombrix-folder", folder}, {"ombrix-file", "..%2Fx.glb"}}},
         "../x.glb isn't a model in the project's folder"},
        {"byte out of range",
         {nlohmann::json::parse("[1,256]"), {{"ombrix-folder", folder}, {"ombrix-file", "m.glb"}}},
         "invalid value: integer `256`, expected u8"},
        {"string body",
         {nlohmann::json("abc"), {{"ombrix-folder", folder}, {"ombrix-file", "m.glb"}}},
         "invalid type: string \"abc\", expected a sequence"},
        {"folder under a file",
         {Bytes{}, {{"ombrix-folder", folder + "/blocker"}, {"ombrix-file", "m.glb"}}},
         "Not a directory (os error 20)"},
    };
    // A regular file stands where the last case wants a folder, so creating folders below it must
    // fail with ENOTDIR, error 20.
    write_text(dir / "blocker", "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(write_project_model(c.request).error(), c.error);
    }
}

}  // namespace
}  // namespace ombrix::app
