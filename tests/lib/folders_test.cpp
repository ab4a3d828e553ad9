/*
 * Checks the two folder listings against real files, folders, links and special files that each
 * test builds in its own TempDir. subfolders answers bare names, while folder_files answers whole
 * paths that begin with the argument as given. Both return either the list or an error text, so a
 * test reads error() for a failure and checks has_value() before it uses a list. They differ on
 * bad input: subfolders fails on a path that isn't a folder, while folder_files hands that path
 * back as its one entry.
 */
#include "src/lib/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/lib/support.hpp"
#include "tests/support/special_files.hpp"

namespace ombrix::files {
namespace {

using test_support::TempDir;
using test_support::write_text;
using Names = std::vector<std::string>;

// An ASSERT in a helper returns from the helper only, so the calling test runs on after a failure
// here.
void make_folder(const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path; }
void make_link(const std::string& target, const std::string& path) {
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
}

TEST(Subfolders, ListsFoldersByByteOrderWithoutLinksOrFiles) {
    TempDir dir;
    TempDir elsewhere;
    // The order follows byte values: '$' is 0x24, '.' is 0x2E, 'A' is 0x41 and 'b' is 0x62, so
    // upper case sorts before lower case.
    for (auto name : {"b", "A", ".git", "$RECYCLE.BIN"}) make_folder(dir / name);
    write_text(dir / "file", "x");
    make_link(elsewhere.path().string(), dir / "l");
    make_link(dir / "gone", dir / "broken");
    // These bytes are no valid UTF-8. The folder is left out of the list and the call still
    // succeeds, whereas folder_files fails as a whole on such a file name.
    make_folder(dir / "\xff\xfe");
    auto names = subfolders({dir.path().string()});
    ASSERT_TRUE(names.has_value()) << names.error();
    EXPECT_EQ(*names, (Names{"$RECYCLE.BIN", ".git", "A", "b"}));
}

TEST(Subfolders, FailsWithTheSystemTextWhenTheListingCannotBeOpened) {
    TempDir dir;
    write_text(dir / "file", "x");
    struct Case {
        std::string path;
        const char* error;
    };
    // The explicit length 3 keeps the NUL inside the last path; built from the literal alone, the
    // string would end after "a".
    const Case cases[] = {
        {dir / "file", "Not a directory (os error 20)"},
        {dir / "missing", "No such file or directory (os error 2)"},
        {"", "No such file or directory (os error 2)"},
        {std::string("a\0b", 3), "strings passed to WinAPI cannot contain NULs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(subfolders({c.path}).error(), c.error);
    }
}

TEST(FolderFiles, ListsRegularFilesAndLinksToThemSortedByName) {
    TempDir dir;
    TempDir elsewhere;
    // Names sort as text, not as numbers: "10.txt" comes before "9.txt" because '1' is below '9'.
    for (auto name : {"b.wpilog", "A.hoot", "10.txt", "9.txt"}) write_text(dir / name, "x");
    write_text(elsewhere / "target.txt", "x");
    make_link(elsewhere / "target.txt", dir / "l.txt");
    // Nothing exists at this link's target, so x.txt must be missing from the result, unlike
    // l.txt, whose target is a regular file.
    make_link(elsewhere / "gone.txt", dir / "x.txt");
    make_link(elsewhere.path().string(), dir / "folder-link");
    make_folder(dir / "sub");
    // What a page can't read is not listed: a FIFO, a socket, a device (and a link to one).
    ASSERT_TRUE(test_files::make_fifo(dir / "fifo.wpilog"));
    ASSERT_TRUE(test_files::make_socket_file(dir / "socket.wpilog"));
    make_link("/dev/zero", dir / "zero.wpilog");
    const std::string base = dir.path().string();
    // A trailing slash on the argument must not show up doubled in the paths: both forms give base
    // + "/10.txt".
    for (const std::string& arg : {base, base + "/"}) {
        SCOPED_TRACE(arg);
        auto paths = folder_files({arg});
        ASSERT_TRUE(paths.has_value()) << paths.error();
        EXPECT_EQ(*paths, (Names{base + "/10.txt", base + "/9.txt", base + "/A.hoot", base + "/b.wpilog",
                                 base + "/l.txt"}));
    }
}

TEST(FolderFiles, ListsThroughALinkGivenAsTheArgument) {
    TempDir dir;
    TempDir target;
    write_text(target / "a.wpilog", "x");
    make_link(target.path().string(), dir / "link");
    auto paths = folder_files({dir / "link"});
    ASSERT_TRUE(paths.has_value()) << paths.error();
    // The path keeps the link's own name and isn't resolved to the target folder.
    EXPECT_EQ(*paths, Names{dir / "link/a.wpilog"});
}

TEST(FolderFiles, AnswersTheArgumentAloneWhenItIsNoFolder) {
    TempDir dir;
    write_text(dir / "file.wpilog", "x");
    // Even a missing, empty or NUL-holding path counts as success here, and comes back unchanged.
    for (std::string arg : {dir / "file.wpilog", dir / "missing", std::string(), std::string("a\0b", 3)}) {
        SCOPED_TRACE(arg);
        auto paths = folder_files({arg});
        ASSERT_TRUE(paths.has_value()) << paths.error();
        EXPECT_EQ(*paths, Names{arg});
    }
}

TEST(FolderListings, AnswerEmptyListsForAnEmptyFolder) {
    TempDir dir;
    EXPECT_EQ(subfolders({dir.path().string()}), Names{});
    EXPECT_EQ(folder_files({dir.path().string()}), Names{});
}

TEST(FolderFiles, FailsWholeOnAFileNameThatIsNotUtf8) {
    TempDir dir;
    write_text(dir / "good.txt", "x");
    write_text(dir / "bad\xff.txt", "x");
    EXPECT_EQ(folder_files({dir.path().string()}).error(), "JSON error: path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace ombrix::files
