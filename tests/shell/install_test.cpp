// The install step, run into a temporary prefix as a packager runs it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "tests/shell/program.hpp"

namespace ombrix::shell_test {
namespace {

std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Install, PutsTheProgramItsIconsAndADeepLinkEntryUnderThePrefix) {
    Sandbox sandbox;
    auto prefix = sandbox.path("prefix with space");
    process::Command command{.program = OMBRIX_CMAKE, .args = {"--install", OMBRIX_BUILD_DIR, "--prefix", prefix.string()}};
    command.in = process::Stdio::Null;
    command.out = process::Stdio::Pipe;
    command.err = process::Stdio::Pipe;
    auto output = process::run_collect(command, kWorkLimit);
    ASSERT_TRUE(output) << output.error();
    ASSERT_TRUE(output->status.success()) << output->out << output->err;

    auto program = prefix / "bin/ombrix";
    struct stat info {};
    ASSERT_EQ(stat(program.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    // Its desktop part lies in the private library folder, where the installed program finds it, and
    // the web process extension in its folder below, where the desktop part finds it.
    for (auto part : {"lib/ombrix/libombrix-desktop.so", "lib/ombrix/web-extensions/libombrix-web-extension.so"}) {
        SCOPED_TRACE(part);
        EXPECT_TRUE(fs::is_regular_file(prefix / part));
    }
    auto version = sandbox.command({"--version"}, sandbox.path("work"));
    version.program = program.string();
    version.out = process::Stdio::Pipe;
    version.err = process::Stdio::Pipe;
    auto answered = process::run_collect(version, kWorkLimit);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->status.code, 0) << answered->err;
    EXPECT_NE(answered->out.find("2026.1.1"), std::string::npos) << answered->out;
    // Without a display the desktop role stops inside its part, at the framework's start: the part
    // was found and loaded.
    auto desktop = sandbox.command({}, sandbox.path("work"));
    desktop.program = program.string();
    desktop.environment.unset("DISPLAY").unset("WAYLAND_DISPLAY");
    desktop.out = process::Stdio::Pipe;
    desktop.err = process::Stdio::Pipe;
    auto stopped = process::run_collect(desktop, kWorkLimit);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->status.code, 101);
    EXPECT_TRUE(stopped->err.starts_with("error while building the application: ")) << stopped->err;

    for (auto size : {"16x16", "24x24", "32x32", "48x48", "64x64", "256x256"}) {
        SCOPED_TRACE(size);
        auto icon = read_text(prefix / "share/icons/hicolor" / size / "apps/studio.ombrix.png");
        EXPECT_TRUE(icon.starts_with("\x89PNG")) << icon.size();
    }

    auto entry = read_text(prefix / "share/applications/studio.ombrix.desktop");
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n")) << entry;
    // The entry starts the installed program (quoted, since the prefix holds a space) with the link.
    EXPECT_NE(entry.find("\nExec=\"" + program.string() + "\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ombrix;\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nIcon=studio.ombrix\n"), std::string::npos) << entry;
}

}  // namespace
}  // namespace ombrix::shell_test
