// Installing a verified package: the kinds told by their first bytes, the installers' command lines,
// archives unpacked only inside their folder, and the hand-over to a real installer program.

#include "src/updater/install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "src/updater/zip.hpp"
#include "tests/updater/support.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::updater {
namespace {

using namespace std::string_literals;
using updater_test::read_file;
using updater_test::TempDir;
using updater_test::write_file;

// The table pairs each accepted beginning with near misses. "M", the three-byte "PK\x03" and the
// Msi bytes without their last one all answer no kind, so detection has to cope with input shorter
// than what it looks for, including an empty package.
TEST(Installers, KindsAreToldByTheirFirstBytes) {
    struct Case {
        std::string bytes;
        std::optional<InstallerKind> kind;
    };
    // The s suffix keeps each literal's full length, whatever bytes it holds. The row
    // "PK00PK\x03\x04" shows that a ZIP is still recognised when its usual first bytes come after
    // a four-byte prefix.
    const Case cases[] = {
        {"PK\x03\x04rest"s, InstallerKind::Zip},
        {"PK\x05\x06"s, InstallerKind::Zip},
        {"PK\x07\x08"s, InstallerKind::Zip},
        {"PK00PK\x03\x04"s, InstallerKind::Zip},
        {"PK\x03"s, std::nullopt},
        {"MZ"s, InstallerKind::Nsis},
        {"M"s, std::nullopt},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"s, InstallerKind::Msi},
        {"\xD0\xCF\x11\xE0\xA1\xB1\x1A"s, std::nullopt},
        {"\x7F" "ELF\x02\x01"s, InstallerKind::Program},
        {"#!/bin/sh\n"s, InstallerKind::Program},
        {"garbage"s, std::nullopt},
        {""s, std::nullopt},
    };
    for (const auto& c : cases) {
        // PrintToString escapes the control and non-ASCII bytes, so a failing row can be read in
        // the test's output.
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(detect_installer_kind(c.bytes), c.kind);
    }
}

TEST(Installers, CommandLinesFollowTheModeAndRelaunchSettings) {
    using Mode = InstallMode;
    // One argument has a space and one has none, so a single list shows both the quoted and the
    // bare form.
    const std::vector<std::string> own{"C:\\logs\\a b.wpilog", "--x"};
    struct Case {
        std::string line, expected;
    };
    // The program's own arguments are passed in even when relaunch is false. The rows without
    // relaunch therefore also prove that the builders leave them out, as in "/P /UPDATE" with
    // nothing after it.
    auto opts = [&](Mode mode, bool relaunch, std::vector<std::string> extra = {}) {
        return InstallerOptions{mode, std::move(extra), relaunch, own};
    };
    const std::string exe = "C:\\Temp\\ombrix-update-1\\ombrix-installer.exe";
    const std::string msi = "C:\\Temp\\ombrix-update-1\\ombrix-installer.msi";
    // The place of the extra arguments differs by kind: last for nsis_command, before
    // AUTOLAUNCHAPP for msi_command, and before --relaunch for program_command. BasicUi with
    // relaunch passes the arguments on but adds neither /R nor --relaunch. In LAUNCHAPPARGS the
    // whole value is quoted, so the quotes around the path inside it are doubled. The lines of
    // program_command are joined without quotes, so they don't show where an argument with a space
    // ends.
    const Case cases[] = {
        {nsis_command(exe, opts(Mode::Passive, false)).line(), exe + " /P /UPDATE"},
        {nsis_command(exe, opts(Mode::Quiet, false)).line(), exe + " /S /UPDATE"},
        {nsis_command(exe, opts(Mode::BasicUi, false)).line(), exe + " /UPDATE"},
        {nsis_command(exe, opts(Mode::Passive, true, {"/D=x"})).line(),
         exe + " /P /UPDATE /R /ARGS \"C:\\logs\\a b.wpilog\" --x /D=x"},
        {nsis_command(exe, opts(Mode::BasicUi, true)).line(), exe + " /UPDATE /ARGS \"C:\\logs\\a b.wpilog\" --x"},
        {msi_command(msi, opts(Mode::Passive, false), "C:\\Windows").line(),
         "C:\\Windows\\System32\\msiexec.exe /i " + msi + " /passive /promptrestart"},
        {msi_command(msi, opts(Mode::Passive, false), std::nullopt).line(), "msiexec.exe /i " + msi + " /passive /promptrestart"},
        {msi_command(msi, opts(Mode::BasicUi, false), std::nullopt).line(), "msiexec.exe /i " + msi + " /qb+ /promptrestart"},
        {msi_command(msi, opts(Mode::Quiet, true, {"TARGETDIR=x"}), std::nullopt).line(),
         "msiexec.exe /i " + msi + " /quiet /promptrestart TARGETDIR=x AUTOLAUNCHAPP=True "
                                   "LAUNCHAPPARGS=\"\"\"C:\\logs\\a b.wpilog\"\" --x\""},
        {program_command("/tmp/i", opts(Mode::Passive, false)).line(), "/tmp/i --passive --update"},
        {program_command("/tmp/i", opts(Mode::Passive, true, {"--y"})).line(),
         "/tmp/i --passive --update --y --relaunch --args C:\\logs\\a b.wpilog --x"},
        {program_command("/tmp/i", opts(Mode::BasicUi, true)).line(), "/tmp/i --update --args C:\\logs\\a b.wpilog --x"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line, c.expected);
    EXPECT_EQ(quote_windows_arg("a\\\"b\\"), "\"a\\\\\\\"b\\\\\"");
    // An empty argument has to become a pair of quotes, or it would vanish from the command line
    // and shift those after it.
    EXPECT_EQ(quote_windows_arg(""), "\"\"");
}

TEST(Installers, ShellStartFailuresHaveTheirTexts) {
    // Codes 27 and 31 share one text. Codes without a text of their own, here 1 and -5, fall back
    // to a message that carries the number.
    const std::pair<int, std::string> cases[] = {
        {0, "the system is out of memory or resources"},
        {2, "The system cannot find the file specified. (os error 2)"},
        {26, "a sharing violation occurred"},
        {27, "no application is associated with the installer"},
        {31, "no application is associated with the installer"},
        {29, "the DDE transaction failed"},
        {32, "the specified DLL was not found"},
        {1, "ShellExecuteW failed with code 1"},
        {-5, "ShellExecuteW failed with code -5"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(shell_execute_error_text(code), text) << code;
}

// A ZIP archive made by Python's zipfile module: entries of (name, content), deflated or stored.
std::string make_zip(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries, bool deflate) {
    // Starting from an array rather than a null value makes an empty list dump as [] and each pair
    // go in as a two-element array, which is what the script's loop unpacks. JSON also spares
    // names and contents any quoting, but dump() needs them to be valid UTF-8.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, content] : entries) list.push_back({name, content});
    auto spec = dir / "zip.json";
    auto out = dir / "out.zip";
    // Each call reuses the same two file names in the folder. Removing the earlier archive means
    // that a failed run can't hand back the previous one as its result.
    std::filesystem::remove(out);
    write_file(spec, list.dump());
    // The script gets the entry list, the output path and the deflate flag as its arguments. It
    // names entries through ZipInfo, so names such as ../evil.exe and /etc/evil.exe reach the
    // archive as they are.
    updater_test::run_tool("python3", {"-c",
                                       "import json, sys, zipfile\n"
                                       "entries = json.load(open(sys.argv[1]))\n"
                                       "method = zipfile.ZIP_DEFLATED if sys.argv[3] == '1' else zipfile.ZIP_STORED\n"
                                       "with zipfile.ZipFile(sys.argv[2], 'w', method) as z:\n"
                                       "    for name, content in entries:\n"
                                       "        z.writestr(zipfile.ZipInfo(name), content, compress_type=method)\n",
                                       spec.string(), out.string(), deflate ? "1" : "0"});
    return read_file(out);
}

TEST(Archives, UnpackStoredAndDeflatedEntriesInsideTheirFolder) {
    TempDir dir;
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate ? "deflated" : "stored");
        auto archive = make_zip(dir, {{"readme.txt", std::string(5000, 'r')}, {"bin/setup.exe", "MZ installer"}}, deflate);
        // Each method gets a folder of its own, so the second pass can't succeed on files that the
        // first one left.
        auto target = dir / (deflate ? "deflated" : "stored");
        std::filesystem::create_directories(target);
        // The last argument limits the unpacked size. The two entries come to 5000 + 12 bytes, far
        // below this 1 MiB.
        auto files = unpack_zip(archive, target, 1 << 20);
        ASSERT_TRUE(files) << files.error();
        // The answer lists the files in the archive's order, as paths under the target. The bin
        // folder is made on the way but not listed.
        EXPECT_EQ(*files, (std::vector<std::filesystem::path>{target / "readme.txt", target / "bin/setup.exe"}));
        EXPECT_EQ(read_file(target / "bin/setup.exe"), "MZ installer");
        EXPECT_EQ(read_file(target / "readme.txt"), std::string(5000, 'r'));
    }
}

TEST(Archives, EntriesThatLeaveTheFolderAreRefusedBeforeAnythingIsWritten) {
    // Both slashes count as separators whatever the system. "a/../../evil.exe" goes one folder
    // down and two up, so it ends outside although it starts with a plain name.
    for (auto name : {"../evil.exe", "a/../../evil.exe", "/abs/evil.exe", "\\abs\\evil.exe", "C:evil.exe", "a\\..\\..\\e.exe", ".."})
        EXPECT_FALSE(safe_entry_name(name)) << name;
    // Two dots are refused only as a whole path part. In "a..b" and "..a" they belong to an
    // ordinary name.
    for (auto name : {"setup.exe", "a/b/setup.exe", "a..b/x", "..a/x", "dir/"}) EXPECT_TRUE(safe_entry_name(name)) << name;

    TempDir dir;
    // The harmless entry comes first on purpose. An unpacker that checked each name just before
    // writing it would leave fine.txt behind, and the check for an empty target below would fail.
    auto archive = make_zip(dir, {{"fine.txt", "ok"}, {"../evil.exe", "MZ"}}, true);
    auto target = dir / "target";
    std::filesystem::create_directories(target);
    auto files = unpack_zip(archive, target, 1 << 20);
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "The archive entry \"../evil.exe\" would be written outside the archive's folder");
    EXPECT_TRUE(std::filesystem::is_empty(target));
    // This is where ../evil.exe would land, one level above the target.
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.exe"));

    archive = make_zip(dir, {{"/etc/evil.exe", "MZ"}}, false);
    EXPECT_FALSE(unpack_zip(archive, target, 1 << 20));
    // An archive that unpacks to more than the limit is refused as a whole.
    archive = make_zip(dir, {{"big.exe", std::string(4096, 'z')}}, true);
    // The 4096 equal bytes deflate to far less than the limit of 1000, so the refusal has to come
    // from the unpacked size and not from the archive's own.
    EXPECT_EQ(unpack_zip(archive, target, 1000).error(), "The archive unpacks to more than the largest package allowed");
}

// Records what the install asked of the program, starting installers for real but not ending.
class RecordingHost : public InstallHost {
public:
    void clean_up() override { steps.push_back("clean up"); }
    Status start(const process::Command& command) override {
        // The step is recorded before the spawn, so a start that fails still shows up in the list.
        steps.push_back("start");
        auto started = process::spawn_detached(command);
        if (!started) return fail(started.error());
        return {};
    }
    // This returns, so install_package comes back to the test after its last step and the recorded
    // order can be checked.
    void end_process(int code) override { steps.push_back("end " + std::to_string(code)); }
    std::vector<std::string> steps;
};

class Install : public ::testing::Test {
protected:
    Install() {
        auto settings = updater_test::test_settings(dir.path(), "https://updates.example.test", "");
        // The arguments must be set before the settings are moved into the shared pointer, which
        // makes them const. The space in the path shows whether it stays one argument.
        settings.program_args = {"/logs/a b.wpilog"};
        update.version = "2026.2.0";
        update.settings = std::make_shared<const UpdaterSettings>(std::move(settings));
    }

    // The installer runs detached, so its output appears some time after install_package has
    // returned. The result is false if the file is still missing or empty when the wait ends.
    bool wait_for_file(const std::filesystem::path& file) {
        return ombrix::testing::eventually([&] { return std::filesystem::exists(file) && !read_file(file).empty(); });
    }

    TempDir dir;
    PendingUpdate update;
    RecordingHost host;
};

TEST_F(Install, AnInstallerProgramStartsDetachedWithItsArgumentsThenTheProgramCleansUpAndEnds) {
    auto record = dir / "record";
    // The script writes one argument per line, then its folder and its standard input. It writes
    // to record.part and renames that within the same folder, so the waiting test never reads a
    // half-written record.
    std::string script = "#!/bin/sh\n"
                         "{ printf '%s\\n' \"$@\"; pwd; readlink /proc/$$/fd/0; } > " + (dir / "record.part").string() + "\n"
                         "mv " + (dir / "record.part").string() + " " + record.string() + "\n";
    ASSERT_TRUE(install_package(script, update, host));
    // Cleaning up comes only after a successful start, and ending the process comes last.
    EXPECT_EQ(host.steps, (std::vector<std::string>{"start", "clean up", "end 0"}));
    ASSERT_TRUE(wait_for_file(record));
    std::vector<std::string> lines;
    std::istringstream text(read_file(record));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    // Five arguments, the folder and the standard input make seven lines. A path split at its
    // space would make eight.
    ASSERT_EQ(lines.size(), 7u) << read_file(record);
    EXPECT_EQ(std::vector(lines.begin(), lines.begin() + 5),
              (std::vector<std::string>{"--passive", "--update", "--relaunch", "--args", "/logs/a b.wpilog"}));
    // It runs in its own new folder, with nothing to read on its standard input.
    EXPECT_TRUE(lines[5].starts_with((dir / "tmp/ombrix-update-").string())) << lines[5];
    EXPECT_EQ(lines[6], "/dev/null");
}

TEST_F(Install, PackagesThatCannotStartAnswerTheirTexts) {
    struct Case {
        std::string name;
        std::string package;
        std::string error;
        // The host calls expected before the error. An empty list means that the package was
        // turned down before any start was tried.
        std::vector<std::string> steps;
    };
    TempDir zips;
    // The content of setup.msi has none of the first bytes that mark an Msi package, yet the row
    // gets the Windows installer's answer and not the one for a missing installer. Inside an
    // archive, the entry's name is what counts there.
    const Case cases[] = {
        {"garbage", "garbage that verified", "invalid updater binary format", {}},
        {"archive without an installer", make_zip(zips, {{"readme.txt", "hello"}}, true),
         "binary for the current target not found in the archive", {}},
        {"archive with an unsafe entry", make_zip(zips, {{"../setup.exe", "MZ"}}, true),
         "The archive entry \"../setup.exe\" would be written outside the archive's folder", {}},
        {"Windows installer", "MZ\x90\x00"s, "no application is associated with the installer", {}},
        {"archive with a Windows installer", make_zip(zips, {{"setup.msi", "msi package"}}, false),
         "no application is associated with the installer", {}},
        // The start is tried before anything is cleaned up, so its failure leaves the program whole.
        {"script whose interpreter is missing", "#!/nonexistent/interpreter\n", "No such file or directory (os error 2)",
         {"start"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's host serves all rows, so its list is emptied to keep one row's steps out
        // of the next.
        host.steps.clear();
        auto installed = install_package(c.package, update, host);
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error(), c.error);
        EXPECT_EQ(host.steps, c.steps);
        // Nothing is left in the temporary folder.
        EXPECT_TRUE(!std::filesystem::exists(dir / "tmp") || std::filesystem::is_empty(dir / "tmp"));
    }
}

}  // namespace
}  // namespace ombrix::updater
