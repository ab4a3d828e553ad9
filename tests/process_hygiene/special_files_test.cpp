// Paths that name no regular file, through the real program: a FIFO (whose open or read would wait for
// a peer for ever) and a character device (whose read would never end) named to the commands that read
// and write files that a page names. Each answers at once with its error, the next call answers, the
// program's memory stays as it was, and a signal ends the program at once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64/base64.hpp"
#include "tests/process_hygiene/support.hpp"
#include "tests/support/special_files.hpp"

namespace ombrix::hygiene_test {
namespace {

constexpr std::string_view kNotRegular = "Invalid argument (os error 22)";

json error(std::string_view text) { return {{"error", text}}; }

TEST(SpecialFiles, FileCommandsAnswerAtOnceAndTheProgramEndsOnASignal) {
    DrivenProgram driven;
    ASSERT_TRUE(driven.main) << "the main window's page did not listen";
    auto& main = driven.main;
    // Inside the file plugin's scope, the documents folder's "Ombrix".
    const fs::path folder = driven.sandbox.path("documents") / "Ombrix";
    fs::create_directories(folder);
    const std::string fifo = (folder / "ombrix.json").string();
    ASSERT_TRUE(test_files::make_fifo(fifo));
    const std::string zero = (folder / "zero.wpilog").string();
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    const std::string regular = (folder / "robot.wpilog").string();
    std::ofstream(regular) << "WPILOG";
    // A device node of the scope's own; only root may make one.
    const std::string node = (folder / "device").string();
    const bool have_node = test_files::make_device_node(node);
    if (!have_node) std::cout << "[ SKIPPED ] the file plugin on a device node: can't be made here (needs root)\n";

    const long memory_before = testing::status_kib(driven.program.pid(), "VmRSS");
    for (const std::string& path : {fifo, zero, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(main->run("read_file", {{"path", path}}), error(kNotRegular));
        EXPECT_EQ(main->run("read_file_range", {{"path", path}, {"offset", 0}, {"length", 1u << 30}}), error(kNotRegular));
        EXPECT_EQ(main->run("read_log", {{"path", path}}), error(kNotRegular));
    }
    std::vector<std::string> in_scope{fifo};
    if (have_node) in_scope.push_back(node);
    for (const auto& path : in_scope) {
        SCOPED_TRACE(path);
        const json refused = error("failed to open " + path + ": " + std::string(kNotRegular));
        EXPECT_EQ(main->run("plugin:fs|open", {{"path", path}, {"options", json::object()}}), refused);
        EXPECT_EQ(main->run("plugin:fs|open", {{"path", path}, {"options", {{"write", true}}}}), refused);
        EXPECT_EQ(main->run_raw("plugin:fs|write_file", "new", {{"path", path}, {"options", "{}"}}), refused);
    }
    // The writers that name the FIFO refuse it too.
    EXPECT_EQ(main->run("write_robot_config", {{"folder", folder.string()}, {"file", "ombrix.json"}, {"contents", "{}"}}),
              error(kNotRegular));
    EXPECT_EQ(main->run_raw("save_live_export", "log", {{"path", base64::encode(fifo)}}),
              error("Couldn't save " + fifo + ": " + std::string(kNotRegular)));
    EXPECT_EQ(test_files::kind_at(fifo), S_IFIFO);

    // The next call answers, and the program holds no more memory than before.
    EXPECT_EQ(main->run("read_file", {{"path", regular}}), json({{"ok", {{"bytes", 6}}}}));
    const long memory_after = testing::status_kib(driven.program.pid(), "VmRSS");
    EXPECT_LT(memory_after - memory_before, 64 * 1024) << memory_before << " KiB before, " << memory_after << " KiB after";
    std::cout << "resident memory " << memory_before << " KiB before the calls, " << memory_after << " KiB after\n";

    ASSERT_EQ(::kill(driven.program.pid(), SIGTERM), 0);
    const auto sent = Clock::now();
    auto ended = driven.program.wait_for(std::chrono::seconds(5));
    ASSERT_TRUE(ended) << "the program still runs 5 s after SIGTERM";
    EXPECT_EQ(ended->code, 128 + SIGTERM);
    std::cout << "ended " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()
              << " ms after SIGTERM\n";
}

}  // namespace
}  // namespace ombrix::hygiene_test
