#include <gtest/gtest.h>

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "src/simulator/project_scan.hpp"
#include "support.hpp"

namespace {

using namespace ombrix::simulator;
using namespace simulator_test;

const std::string kWs = "wpi.sim.addWebsocketsServer().defaultEnabled = true";
const std::string kWsChange(kTurnOnWebSocket);
const std::string kGuiChange(kTurnOffGui);

std::string gradlerio(const std::string& version) {
    return "plugins {\n    id \"java\"\n    id \"edu.wpi.first.GradleRIO\" version \"" + version + "\"\n}\n";
}

struct Expected {
    std::optional<std::string> module;
    std::string task;
    std::vector<std::string> changes;
    std::string patched;
    std::optional<std::uint32_t> year;
};

struct Fixture {
    const char* name;
    // Files below the project folder, and symbolic links (name, target relative to the project).
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::pair<std::string, std::string>> links;
    std::vector<Expected> targets;
    // "{path}" stands for the project folder.
    std::string error = {};
};

const std::string kRobotModule = gradlerio("2026.2.1") + kWs + "\n";

const std::vector<Fixture> kFixtures = {
    {"a ready root project is the only target, whatever settings.gradle includes",
     {{"build.gradle", gradlerio("2026.2.1") + kWs + "\n"},
      {"settings.gradle", "include 'robot'\n"},
      {"robot/build.gradle", kRobotModule}},
     {},
     {{std::nullopt, "simulateJava", {}, gradlerio("2026.2.1") + kWs + "\n", 2026}}},
    {"CR LF endings become LF also without changes",
     {{"build.gradle", "plugins {\r\n  id \"edu.wpi.first.GradleRIO\" version \"2026.2.1\"\r\n}\r\n" + kWs + "\r\n"}},
     {},
     {{std::nullopt, "simulateJava", {}, "plugins {\n  id \"edu.wpi.first.GradleRIO\" version \"2026.2.1\"\n}\n" + kWs + "\n", 2026}}},
    {"a text without a final line feed stays without one; a lone carriage return stays",
     {{"build.gradle", "id 'edu.wpi.first.GradleRIO' version '2026.1.1'\nfoo\rbar\n" + kWs}},
     {},
     {{std::nullopt, "simulateJava", {}, "id 'edu.wpi.first.GradleRIO' version '2026.1.1'\nfoo\rbar\n" + kWs, 2026}}},
    {"a WebSocket line without spaces needs no change",
     {{"build.gradle", gradlerio("2026.2.1") + "wpi.sim.addWebsocketsServer().defaultEnabled=true\n"}},
     {},
     {{std::nullopt, "simulateJava", {}, gradlerio("2026.2.1") + "wpi.sim.addWebsocketsServer().defaultEnabled=true\n", 2026}}},
    {"a commented WebSocket line is replaced by the active line",
     {{"build.gradle", gradlerio("2026.2.1") + "// " + kWs + "\n"}},
     {},
     {{std::nullopt, "simulateJava", {kWsChange}, gradlerio("2026.2.1") + kWs + "\n", 2026}}},
    {"an indented WebSocket call that is off becomes the active line without indentation",
     {{"build.gradle", gradlerio("2026.2.1") + "  wpi.sim.addWebsocketsServer().defaultEnabled = false // off\n"}},
     {},
     {{std::nullopt, "simulateJava", {kWsChange}, gradlerio("2026.2.1") + kWs + "\n", 2026}}},
    {"the WebSocket line goes right after the last wpi.sim.add line",
     {{"build.gradle", gradlerio("2026.2.1") + "wpi.sim.addGui().defaultEnabled = false\n  wpi.sim.addDriverstation()\nwpi.java.debugJni = false\n"}},
     {},
     {{std::nullopt, "simulateJava", {kWsChange},
       gradlerio("2026.2.1") + "wpi.sim.addGui().defaultEnabled = false\n  wpi.sim.addDriverstation()\n" + kWs +
           "\nwpi.java.debugJni = false\n",
       2026}}},
    {"without a wpi.sim.add line the WebSocket line becomes the last line",
     {{"build.gradle", gradlerio("2026.2.1") + "deploy {}"}},
     {},
     {{std::nullopt, "simulateJava", {kWsChange}, gradlerio("2026.2.1") + "deploy {}\n" + kWs, 2026}}},
    {"a GUI that is on brings both changes, the WebSocket change first",
     {{"build.gradle", gradlerio("2026.2.1") + "wpi.sim.addGui().defaultEnabled = true\n"}},
     {},
     {{std::nullopt, "simulateJava", {kWsChange, kGuiChange},
       gradlerio("2026.2.1") + "wpi.sim.addGui().defaultEnabled = false\n" + kWs + "\n", 2026}}},
    {"a GUI line without spaces is turned off too",
     {{"build.gradle", gradlerio("2026.2.1") + kWs + "\n\twpi.sim.addGui().defaultEnabled=true\n"}},
     {},
     {{std::nullopt, "simulateJava", {kGuiChange}, gradlerio("2026.2.1") + kWs + "\nwpi.sim.addGui().defaultEnabled = false\n", 2026}}},
    {"a native project simulates natively whatever its year",
     {{"build.gradle", "plugins {\n  id \"cpp\"\n  id \"edu.wpi.first.GradleRIO\" version \"2027.1.0\"\n}\n" + kWs + "\n"}},
     {},
     {{std::nullopt, "simulateNative", {}, "plugins {\n  id \"cpp\"\n  id \"edu.wpi.first.GradleRIO\" version \"2027.1.0\"\n}\n" + kWs + "\n", 2027}}},
    {"a Java project of 2027 runs",
     {{"build.gradle", gradlerio("2027.1.0") + kWs + "\n"}},
     {},
     {{std::nullopt, "run", {}, gradlerio("2027.1.0") + kWs + "\n", 2027}}},
    {"a project without a version line has no year and simulates Java",
     {{"build.gradle", "apply plugin: 'edu.wpi.first.GradleRIO'\n" + kWs + "\n"}},
     {},
     {{std::nullopt, "simulateJava", {}, "apply plugin: 'edu.wpi.first.GradleRIO'\n" + kWs + "\n", std::nullopt}}},
    {"a version of 27.1 gives no year, and a later line is not looked at",
     {{"build.gradle", gradlerio("27.1") + "// GradleRIO version 2027\n" + kWs + "\n"}},
     {},
     {{std::nullopt, "simulateJava", {}, gradlerio("27.1") + "// GradleRIO version 2027\n" + kWs + "\n", std::nullopt}}},
    {"a module without a version line inherits the root's year",
     {{"build.gradle", "plugins {\n  id \"edu.wpi.first.GradleRIO\" version \"2027.0.0\" apply false\n}\n"},
      {"settings.gradle", "include ':robot'\n"},
      {"robot/build.gradle", "plugins {\n  id 'edu.wpi.first.GradleRIO'\n}\nwpi.sim.addGui().defaultEnabled = true\n"}},
     {},
     {{"robot", ":robot:run", {kWsChange, kGuiChange},
       "plugins {\n  id 'edu.wpi.first.GradleRIO'\n}\nwpi.sim.addGui().defaultEnabled = false\n" + kWs + "\n", 2027}}},
    {"settings.gradle names modules in quotes, with colons, parentheses, comments and any letters",
     {{"build.gradle", "// no plugin here\n"},
      {"settings.gradle",
       "rootProject.name = 'x'\n"
       "include ':libs:robot'\n"
       "include 'open\n"
       "include(\"robot\");\n"
       "  include 'a', \":b\" // 'commented'\n"
       "include // 'c'\n"
       "includeBuild 'd'\n"
       "include\t'd\u00e9mo_\u0663-x'\r\n"
       "include 'linked', 'empty', 'plain', 'missing'\n"
       "include 'robot'\n"},
      {"robot/build.gradle", kRobotModule},
      {"a/build.gradle", kRobotModule},
      {"b/build.gradle", kRobotModule},
      {"c/build.gradle", kRobotModule},
      {"d/build.gradle", kRobotModule},
      {"libs/robot/build.gradle", kRobotModule},
      {"d\u00e9mo_\u0663-x/build.gradle", kRobotModule},
      {"real/build.gradle", kRobotModule},
      {"empty/README", "no build file\n"},
      {"plain/build.gradle", gradlerio("2026.2.1")}},
     {{"linked", "real"}},
     {{"robot", ":robot:simulateJava", {}, kRobotModule, 2026},
      {"a", ":a:simulateJava", {}, kRobotModule, 2026},
      {"b", ":b:simulateJava", {}, kRobotModule, 2026},
      {"d\u00e9mo_\u0663-x", ":d\u00e9mo_\u0663-x:simulateJava", {}, kRobotModule, 2026},
      {"robot", ":robot:simulateJava", {}, kRobotModule, 2026}}},
    {"a build file that only declares GradleRIO with apply false doesn't apply it",
     {{"build.gradle", "plugins {\n  id \"edu.wpi.first.GradleRIO\" version \"2026.2.1\"  apply   false\n}\n"}},
     {},
     {},
     "Couldn't find a robot build.gradle that applies GradleRIO."},
    {"a root without GradleRIO but with the WebSocket line fails before any module is read",
     {{"build.gradle", "  wpi.sim.addWebsocketsServer().defaultEnabled=true\n"},
      {"settings.gradle", "include 'robot'\n"},
      {"robot/build.gradle", kRobotModule}},
     {},
     {},
     "Remove the WebSocket server line from the root build.gradle and try again. GradleRIO isn't applied there."},
    {"a folder without build.gradle",
     {{"settings.gradle", "include 'robot'\n"}},
     {},
     {},
     "{path} doesn't have a build.gradle"},
    {"a build.gradle that isn't UTF-8 is unreadable",
     {{"build.gradle", "id 'edu.wpi.first.GradleRIO' \xff\n"}},
     {},
     {},
     "{path} doesn't have a build.gradle"},
};

TEST(SimulationTargets, FixturesGiveTheirExactTargetsAndPatchedText) {
    for (const auto& fixture : kFixtures) {
        SCOPED_TRACE(fixture.name);
        TempDir dir;
        for (const auto& [name, text] : fixture.files) write_text(dir.path() / name, text);
        for (const auto& [name, target] : fixture.links) stdfs::create_directory_symlink(dir.path() / target, dir.path() / name);
        auto targets = find_simulation_targets(dir.path().string());
        if (!fixture.error.empty()) {
            std::string text = fixture.error;
            if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, dir.path().string());
            ASSERT_FALSE(targets) << "found " << targets->size() << " targets";
            EXPECT_EQ(targets.error(), text);
            continue;
        }
        ASSERT_TRUE(targets) << targets.error();
        ASSERT_EQ(targets->size(), fixture.targets.size());
        for (std::size_t i = 0; i < targets->size(); ++i) {
            const auto& got = (*targets)[i];
            const auto& want = fixture.targets[i];
            EXPECT_EQ(got.module, want.module) << i;
            EXPECT_EQ(got.task, want.task) << i;
            EXPECT_EQ(got.changes, want.changes) << i;
            EXPECT_EQ(got.patched_build_gradle, want.patched) << i;
            EXPECT_EQ(got.year, want.year) << i;
        }
        // The scan only reads.
        for (const auto& [name, text] : fixture.files) EXPECT_EQ(read_text(dir.path() / name), text) << name;
    }
}

TEST(SimulationTargets, ANamedPipeAtTheBuildFileIsUnreadableRatherThanWaitedFor) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "build.gradle").c_str(), 0600), 0);
    auto targets = find_simulation_targets(dir.path().string());
    ASSERT_FALSE(targets);
    EXPECT_EQ(targets.error(), dir.path().string() + " doesn't have a build.gradle");
}

TEST(SimulationTargets, WhitespaceIsUnicodeWhiteSpace) {
    // A no-break space and an ideographic space are whitespace; a zero-width space is not.
    EXPECT_TRUE(same_words("wpi.sim.addWebsocketsServer().defaultEnabled\u00a0=\u3000true", kWs));
    EXPECT_FALSE(same_words("wpi.sim.addWebsocketsServer().defaultEnabled\u200b= true", kWs));
    EXPECT_EQ(settings_modules("\u2003include 'x'\n"), std::vector<std::string>{"x"});
}

}  // namespace
