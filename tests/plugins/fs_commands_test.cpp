/*
 * Runs the file commands on a real temporary tree, through a scope that admits Documents/Ombrix
 * and what lies below it. The fixture puts a secret outside that folder and a link to it inside,
 * so a command that followed the link would show up as a changed or missing secret. The last tests
 * attach a scope to a file on disk and read the grants back from it, as happens after a restart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "framework/plugins/fs/fs.hpp"
#include "framework/plugins/persisted_scope/persisted_scope.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::plugins::fs {
namespace {

using testing::read_text;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;
namespace stdfs = std::filesystem;

class FsCommands : public ::testing::Test {
protected:
    // The scope is built in the body because its $DOCUMENT patterns depend on XDG_DOCUMENTS_DIR,
    // which m_env has to set first.
    FsCommands() : m_env("XDG_DOCUMENTS_DIR", (m_root / "Documents").string()) {
        stdfs::create_directories(m_root / "Documents/Ombrix");
        write_text(m_root / "outside/secret.txt", "secret");
        stdfs::create_directory_symlink(m_root / "outside", m_root / "Documents/Ombrix/escape");
        auto scope = FsScope::from_patterns({"$DOCUMENT/Ombrix", "$DOCUMENT/Ombrix/**"}, {});
        EXPECT_TRUE(scope);
        m_scope.emplace(std::move(*scope));
    }
    std::string in(std::string_view rest) const { return (m_root / "Documents/Ombrix").string() + std::string(rest); }

    // The order of these members matters: m_env is initialised from a path in m_root, so m_root
    // must be declared before it.
    TempFolder m_root;
    ScopedEnv m_env;
    std::optional<FsScope> m_scope;
};

TEST_F(FsCommands, WriteStatReadDirAndRemoveWorkInsideTheScope) {
    ASSERT_TRUE(mkdir(*m_scope, in("/logs/2026/june"), Recursive::Yes));
    ASSERT_TRUE(write_file(*m_scope, in("/logs/2026/june/a.txt"), "hello", {}));
    // Without append this write would replace the content. With it the file holds 5 + 6 = 11
    // bytes, the size that stat reports below.
    ASSERT_TRUE(write_file(*m_scope, in("/logs/2026/june/a.txt"), " world", {.append = true}));
    EXPECT_EQ(read_text(in("/logs/2026/june/a.txt")), "hello world");

    auto info = stat(*m_scope, in("/logs/2026/june/a.txt"));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->is_file);
    EXPECT_EQ(info->size, 11u);
    EXPECT_EQ(to_json(*info)["size"], 11);

    auto entries = read_dir(*m_scope, in(""));
    ASSERT_TRUE(entries);
    // The link is listed as a link only, not as a directory, although it leads to one. The
    // comparison also fixes the order, escape before logs.
    EXPECT_EQ(*entries, (std::vector<DirEntry>{{"escape", false, false, true}, {"logs", true, false, false}}));

    // Only the start of the message is compared, since the reason after the colon comes from the
    // failed removal.
    EXPECT_EQ(remove(*m_scope, in("/logs"), Recursive::No).error().rfind("failed to remove " + in("/logs") + ": ", 0), 0u);
    ASSERT_TRUE(remove(*m_scope, in("/logs"), Recursive::Yes));
    EXPECT_FALSE(stdfs::exists(in("/logs")));
}

// By spelling, these paths lie inside the scope; only resolving the link shows that they leave it.
// The error repeats the path as the caller wrote it and doesn't reveal where the link leads.
TEST_F(FsCommands, EveryCommandRefusesAPathThroughALinkThatLeadsOutside) {
    auto path = in("/escape/secret.txt");
    std::string refused = "forbidden path: " + path;
    EXPECT_EQ(write_file(*m_scope, path, "overwritten", {}).error(), refused);
    EXPECT_EQ(stat(*m_scope, path).error(), refused);
    EXPECT_EQ(read_dir(*m_scope, in("/escape")).error(), "forbidden path: " + in("/escape"));
    EXPECT_EQ(remove(*m_scope, in("/escape/secret.txt"), Recursive::No).error(), refused);
    EXPECT_EQ(mkdir(*m_scope, in("/escape/new"), Recursive::Yes).error(), "forbidden path: " + in("/escape/new"));
    OpenFiles files;
    EXPECT_EQ(files.open(*m_scope, path, {.write = true}).error(), refused);
    // The refusals must come before any effect: the secret keeps its text and no folder appears
    // beside it.
    EXPECT_EQ(read_text(m_root / "outside/secret.txt"), "secret");
    EXPECT_FALSE(stdfs::exists(m_root / "outside/new"));
}

TEST_F(FsCommands, RemovingATreeRemovesItsLinksButNotWhatTheyName) {
    stdfs::create_directories(in("/tree"));
    stdfs::create_directory_symlink(m_root / "outside", in("/tree/out"));
    // The removal must delete the link itself and not descend through it, or secret.txt would be
    // gone.
    ASSERT_TRUE(remove(*m_scope, in("/tree"), Recursive::Yes));
    EXPECT_EQ(read_text(m_root / "outside/secret.txt"), "secret");
}

TEST_F(FsCommands, WriteFileHonoursCreateFlags) {
    auto path = in("/new.txt");
    // The file doesn't exist yet, so with create off the write has nothing to open and fails.
    EXPECT_EQ(write_file(*m_scope, path, "x", {.create = false}).error().rfind("failed to open " + path + ": ", 0), 0u);
    ASSERT_TRUE(write_file(*m_scope, path, "x", {.create_new = true, .mode = 0600}));
    // The keyword struct is needed because the function stat of this namespace hides the type of
    // that name. For the same reason the system call is written ::stat.
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The second create_new finds the file already there, so it fails and the first content stays.
    EXPECT_FALSE(write_file(*m_scope, path, "y", {.create_new = true}));
    EXPECT_EQ(read_text(path), "x");
}

TEST_F(FsCommands, AFifoOrADeviceIsRefusedAtOnceAndLeftAsItWas) {
    auto fifo = in("/fifo");
    ASSERT_TRUE(test_files::make_fifo(fifo));
    std::vector<std::string> paths{fifo};
    // Making a device node needs rights that an ordinary user lacks, so that half is left out with
    // a note and the FIFO is still tested.
    if (test_files::make_device_node(in("/device"))) paths.push_back(in("/device"));
    else std::cout << "[ SKIPPED ] a device node: can't be made here (needs root)\n";
    OpenFiles files;
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const mode_t kind = test_files::kind_at(path);
        const std::string refused = "failed to open " + path + ": Invalid argument (os error 22)";
        // Each of these would wait in its open for the FIFO's other end.
        for (const OpenOptions& options : {OpenOptions{}, OpenOptions{.read = false, .write = true},
                                           OpenOptions{.write = true, .truncate = true, .create = true}})
            EXPECT_EQ(files.open(*m_scope, path, options).error(), refused);
        EXPECT_EQ(write_file(*m_scope, path, "x", {}).error(), refused);
        EXPECT_EQ(write_file(*m_scope, path, "x", {.append = true}).error(), refused);
        // A write that put a new regular file in place of the old one would turn the FIFO into a
        // plain file. The kind has to be the same as before.
        EXPECT_EQ(test_files::kind_at(path), kind);
    }
    // A refused open must leave no entry behind in the table.
    EXPECT_EQ(files.size(), 0u);
}

TEST_F(FsCommands, WriteFileReplacesTheWholeFileKeepingItsPermissions) {
    auto path = in("/settings.json");
    // The old text is longer than the new one, so any part of it left behind would show.
    write_text(path, "a longer old content");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // The mode option counts only for a file that is created. This one exists with 0640, so 0600
    // is ignored.
    ASSERT_TRUE(write_file(*m_scope, path, "new", {.mode = 0600}));
    EXPECT_EQ(read_text(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // Listing the folder shows that the write left no extra file next to the target.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(in(""))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"escape", "settings.json"}));
}

TEST_F(FsCommands, OpenedFilesTakeWritesUntilClosed) {
    OpenFiles files;
    auto rid = files.open(*m_scope, in("/data.bin"), {.read = false, .write = true, .create = true});
    ASSERT_TRUE(rid) << rid.error();
    // Each write returns its byte count and continues where the last one ended, so abc and de make
    // abcde.
    EXPECT_EQ(files.write(*rid, "abc"), 3u);
    EXPECT_EQ(files.write(*rid, "de"), 2u);
    ASSERT_TRUE(files.close(*rid));
    EXPECT_EQ(read_text(in("/data.bin")), "abcde");
    // Closing gives up the id, so a later write reports it as unknown.
    EXPECT_EQ(files.write(*rid, "x").error(), "no open file with resource id " + std::to_string(*rid));
    EXPECT_EQ(files.size(), 0u);
}

TEST_F(FsCommands, GrantsSurviveARestartThroughThePersistedFile) {
    // The data folder doesn't exist at this point, so saving the first grant has to create it.
    auto file = m_root / "data/persisted-scope.json";
    Grant grant{(m_root / "outside").string(), Grant::Kind::Tree};
    {
        auto first = FsScope::from_patterns({}, {});
        // Attaching comes before granting, because it is the attached file that receives the new
        // grant. The block then ends the first scope, so the second can know the grant only from
        // disk.
        ASSERT_TRUE(persisted_scope::attach(*first, file));
        ASSERT_TRUE(first->grant(grant));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = FsScope::from_patterns({}, {});
    ASSERT_TRUE(persisted_scope::attach(*second, file));
    EXPECT_EQ(second->grants(), std::vector<Grant>{grant});
    EXPECT_TRUE(second->allows((m_root / "outside/secret.txt").string()));
}

TEST_F(FsCommands, AMalformedPersistedFileGrantsNothingAndIsReplacedByTheNextGrant) {
    auto file = m_root / "persisted-scope.json";
    // In turn: broken JSON, an array at the top, an unknown kind and an entry without a path. A
    // single bad entry is enough to refuse the whole file.
    for (auto text : {"{", "[]", R"({"grants":[{"path":"/x","kind":"everything"}]})", R"({"grants":[{"kind":"file"}]})"}) {
        SCOPED_TRACE(text);
        write_text(file, text);
        auto scope = FsScope::from_patterns({}, {});
        // The error doesn't undo the attachment: the grant made below is still written, and it
        // replaces the malformed text.
        EXPECT_EQ(persisted_scope::attach(*scope, file).error(), "malformed scope file " + file.string());
        EXPECT_TRUE(scope->grants().empty());
        ASSERT_TRUE(scope->grant({"/x", Grant::Kind::File}));
        EXPECT_EQ(persisted_scope::load(file), (std::vector<Grant>{{"/x", Grant::Kind::File}}));
    }
}

}  // namespace
}  // namespace ombrix::plugins::fs
