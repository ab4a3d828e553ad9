// Files replaced on a full disk, through the real program: the program runs with a small tmpfs, filled
// to the last page, over the documents folder's "Ombrix" (in a mount namespace of its own), where the
// files of a robot project, a capture, a live export and a plugin's file lie. Each command that replaces
// or creates a file answers its error, every old file stays byte for byte as it was, and no new file,
// empty or partial, is left. With room again, the same commands replace the files.

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/base64/base64.hpp"
#include "tests/process_hygiene/support.hpp"

namespace ombrix::hygiene_test {
namespace {

constexpr std::string_view kFull = "No space left on device (os error 28)";

// Every file and folder below `root` with its content ("/" for a folder), by path relative to it.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        auto name = entry.path().lexically_relative(root).string();
        found[name] = entry.is_directory() ? "/" : simulator_test::read_text(entry.path());
    }
    return found;
}

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    simulator_test::write_text(file, text);
}

TEST(FullDisk, EveryReplacingCommandAnswersItsErrorAndLeavesTheOldFileAsItWas) {
    if (auto refused = tmpfs_refused()) GTEST_SKIP() << "a tmpfs can't be mounted in a mount namespace here: " << *refused;
    DrivenProgram driven("tmp", [](const Sandbox& sandbox, process::Command command) {
        const fs::path seed = sandbox.path("seed");
        write(seed / "robot/ombrix.json", "{\"name\": \"the old robot\", \"cameras\": [" + std::string(3000, ' ') + "]}");
        write(seed / "robot/models/arm.glb", std::string(5000, 'g'));
        fs::create_directories(seed / "fresh");
        write(seed / "capture.png", "an old picture");
        write(seed / "live.wpilog", "WPILOG an old recording");
        write(seed / "notes.txt", "old notes");
        fs::create_directories(sandbox.path("documents/Ombrix"));
        command.environment.set("SEED", seed).set("FULL", sandbox.path("documents/Ombrix"));
        return in_own_mounts(std::move(command),
                             "mount -t tmpfs -o size=256k ombrix-test-full \"$FULL\" && cp -a \"$SEED/.\" \"$FULL/\" && "
                             "{ dd if=/dev/zero of=\"$FULL/.filler\" bs=4k 2>/dev/null; true; }");
    });
    ASSERT_TRUE(driven.main) << "the main window's page did not listen";
    auto& main = driven.main;
    const fs::path folder = driven.sandbox.path("documents/Ombrix");
    const fs::path seen = seen_by(driven.program.pid(), folder);
    ASSERT_TRUE(fs::exists(seen / ".filler")) << "the full file system is not there";
    auto before = tree(driven.sandbox.path("seed"));
    before[".filler"] = simulator_test::read_text(seen / ".filler");

    const std::string robot = (folder / "robot").string();
    const std::string fresh = (folder / "fresh").string();
    auto in = [&](const std::string& name) { return (folder / name).string(); };
    const std::string contents = "{\"name\": \"the new robot\"}";
    struct Call {
        const char* what;
        std::function<json()> run;
        std::string error;
    };
    const Call calls[] = {
        {"write_robot_config",
         [&] { return main->run("write_robot_config", {{"folder", robot}, {"file", "ombrix.json"}, {"contents", contents}}); },
         std::string(kFull)},
        {"create_robot_config", [&] { return main->run("create_robot_config", {{"folder", fresh}, {"contents", contents}}); },
         std::string(kFull)},
        {"write_project_model",
         [&] {
             return main->run_raw("write_project_model", "a new model",
                                  {{"ombrix-folder", robot}, {"ombrix-file", "models/arm.glb"}});
         },
         std::string(kFull)},
        {"save_capture over a file",
         [&] { return main->run("save_capture", {{"rect", {0, 0, 1, 1}}, {"path", in("capture.png")}}); },
         "Couldn't save " + in("capture.png") + ": " + std::string(kFull)},
        {"save_capture to a new name",
         [&] { return main->run("save_capture", {{"rect", {0, 0, 1, 1}}, {"path", in("new.png")}}); },
         "Couldn't save " + in("new.png") + ": " + std::string(kFull)},
        {"save_live_export over a file",
         [&] { return main->run_raw("save_live_export", "WPILOG new", {{"path", base64::encode(in("live.wpilog"))}}); },
         "Couldn't save " + in("live.wpilog") + ": " + std::string(kFull)},
        {"save_live_export to a new name",
         [&] { return main->run_raw("save_live_export", "WPILOG new", {{"path", base64::encode(in("new.wpilog"))}}); },
         "Couldn't save " + in("new.wpilog") + ": " + std::string(kFull)},
        {"plugin:fs|write_file",
         [&] { return main->run_raw("plugin:fs|write_file", "new notes", {{"path", in("notes.txt")}, {"options", "{}"}}); },
         "failed to write " + in("notes.txt") + ": " + std::string(kFull)},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.what);
        EXPECT_EQ(call.run(), json({{"error", call.error}}));
    }
    EXPECT_EQ(tree(seen), before) << "an old file changed, or a new one was left";

    // With room again, each replaces or creates its file, and no other name is left.
    fs::remove(seen / ".filler");
    for (const auto& call : calls) {
        SCOPED_TRACE(call.what);
        auto answer = call.run();
        EXPECT_TRUE(answer.contains("ok")) << answer;
    }
    auto after = tree(seen);
    EXPECT_EQ(after["robot/ombrix.json"], contents);
    EXPECT_EQ(after["fresh/ombrix.jsonc"], contents);
    EXPECT_EQ(after["robot/models/arm.glb"], "a new model");
    EXPECT_TRUE(after["capture.png"].starts_with("\x89PNG")) << after["capture.png"].substr(0, 16);
    EXPECT_TRUE(after["new.png"].starts_with("\x89PNG"));
    EXPECT_EQ(after["live.wpilog"], "WPILOG new");
    EXPECT_EQ(after["new.wpilog"], "WPILOG new");
    EXPECT_EQ(after["notes.txt"], "new notes");
    before.erase(".filler");
    for (const char* added : {"fresh/ombrix.jsonc", "new.png", "new.wpilog"}) before[added];
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [name, content] : after) EXPECT_TRUE(before.contains(name)) << name << " was left";
}

}  // namespace
}  // namespace ombrix::hygiene_test
