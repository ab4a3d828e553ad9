/*
 * Checks which paths FsScope and PathPattern admit. A path is judged by where it leads: dot
 * segments and symbolic links are resolved before the patterns are applied, a denying pattern
 * beats an allowing one, and grants add paths at run time. The DocumentsScope tests build real
 * folders and links and point $DOCUMENT at them through the environment. The PathPattern tests
 * look at single patterns without a scope around them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/plugins/fs/scope.hpp"
#include "tests/support/temp_folder.hpp"

namespace ombrix::plugins::fs {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_text;
namespace stdfs = std::filesystem;

// A documents folder with the Ombrix folder, a secret beside it, and links that lead in and out.
class DocumentsScope : public ::testing::Test {
protected:
    // The environment variable must be in place before a test creates its scope, because the
    // patterns refer to $DOCUMENT.
    DocumentsScope() : m_env("XDG_DOCUMENTS_DIR", (m_root / "Documents").string()) {
        write_text(m_root / "Documents/Ombrix/logs/run.wpilog", "log");
        write_text(m_root / "Documents/Other/notes.txt", "other");
        write_text(m_root / ".ssh/id_ed25519", "secret");
        stdfs::create_directory_symlink(m_root / ".ssh", m_root / "Documents/Ombrix/keys");
        stdfs::create_symlink(m_root / ".ssh/id_ed25519", m_root / "Documents/Ombrix/key-file");
        stdfs::create_symlink(m_root / "Documents/Ombrix/logs/run.wpilog", m_root / "Documents/Ombrix/latest");
    }

    std::string doc(std::string_view rest) const { return (m_root / "Documents").string() + std::string(rest); }

    FsScope packaged() const {
        // The patterns are given here as objects with a path key. Other tests pass plain strings
        // to from_patterns.
        auto scope = FsScope::create({{{"path", "$DOCUMENT/Ombrix"}}, {{"path", "$DOCUMENT/Ombrix/**"}}}, {});
        EXPECT_TRUE(scope) << scope.error();
        return std::move(*scope);
    }

    TempFolder m_root;
    ScopedEnv m_env;
};

TEST_F(DocumentsScope, AllowsTheFolderAndEverythingBelowItAfterNormalising) {
    auto scope = packaged();
    // The path below new doesn't exist and still passes, which a command needs to create files
    // there. The link latest passes because its target lies inside the folder.
    for (auto rest : {"/Ombrix", "/Ombrix/", "/Ombrix/logs/run.wpilog", "/Ombrix/./logs/../logs/run.wpilog",
                      "/Ombrix/new/deeper/file.txt", "/Other/../Ombrix/logs", "/Ombrix/latest"}) {
        SCOPED_TRACE(rest);
        EXPECT_TRUE(scope.allows(doc(rest)));
    }
}

TEST_F(DocumentsScope, RefusesPathsThatLeaveTheFolderBySpellingOrLink) {
    auto scope = packaged();
    // Ombrixx shares its first letters with the folder but is another component, so a plain prefix
    // comparison would be wrong. The empty entry is the Documents folder itself. In the last one,
    // new doesn't exist, yet the dot segments after it must still be followed out of the folder.
    for (auto rest : {"/Ombrix/../../.ssh/id_ed25519", "/Ombrix/keys/id_ed25519", "/Ombrix/key-file",
                      "/Ombrix/keys", "/Ombrixx", "/Ombrix-other/x", "", "/Other/notes.txt",
                      "/Ombrix/new/../../Other/notes.txt"}) {
        SCOPED_TRACE(rest);
        auto result = scope.check(doc(rest));
        ASSERT_FALSE(result);
        // The text holds the path exactly as it was passed in, not its resolved form.
        EXPECT_EQ(result.error(), "forbidden path: " + doc(rest));
    }
}

TEST_F(DocumentsScope, RefusesRelativePathsAndPathsHoldingNul) {
    auto scope = packaged();
    // The NUL is added as a one-character string because a literal converted to std::string would
    // end at it. System calls stop there too: they would see only the part up to /Ombrix/a, which
    // is in scope.
    std::string with_nul = doc("/Ombrix/a") + std::string(1, '\0') + "b";
    for (const std::string& path : {std::string("Ombrix/logs"), std::string("./x"), with_nul}) {
        EXPECT_EQ(scope.check(path).error(), "forbidden path: " + path);
    }
}

TEST_F(DocumentsScope, MatchesThroughADocumentsFolderThatIsItselfALink) {
    stdfs::create_directory_symlink(m_root / "Documents", m_root / "docs-link");
    // This replaces the fixture's value, so the scope made next has $DOCUMENT go through the link.
    // Paths written through the link and paths written with the real folder must both match.
    ScopedEnv env("XDG_DOCUMENTS_DIR", (m_root / "docs-link").string());
    auto scope = packaged();
    EXPECT_TRUE(scope.allows((m_root / "docs-link/Ombrix/logs/run.wpilog").string()));
    EXPECT_TRUE(scope.allows(doc("/Ombrix/logs/run.wpilog")));
    EXPECT_FALSE(scope.allows((m_root / "docs-link/Other/notes.txt").string()));
}

TEST_F(DocumentsScope, DenyingPatternsWinOverAllowingOnes) {
    // Both log paths match the allowing pattern. Only run.wpilog also matches the denying one, so
    // run.txt stays allowed.
    auto scope = FsScope::from_patterns({"$DOCUMENT/Ombrix/**"}, {"$DOCUMENT/Ombrix/logs/*.wpilog"});
    ASSERT_TRUE(scope);
    EXPECT_FALSE(scope->allows(doc("/Ombrix/logs/run.wpilog")));
    EXPECT_TRUE(scope->allows(doc("/Ombrix/logs/run.txt")));
}

TEST_F(DocumentsScope, GrantsAdmitAFileAFolderLevelOrATree) {
    auto scope = packaged();
    ASSERT_TRUE(scope.grant({doc("/Other/notes.txt"), Grant::Kind::File}));
    EXPECT_TRUE(scope.allows(doc("/Other/notes.txt")));
    EXPECT_FALSE(scope.allows(doc("/Other/else.txt")));

    // The shared folder is never created, so a grant doesn't need its path to exist. A Directory
    // grant covers the entries directly inside, and sub/a.txt is one level too deep.
    ASSERT_TRUE(scope.grant({(m_root / "shared").string(), Grant::Kind::Directory}));
    EXPECT_TRUE(scope.allows((m_root / "shared/a.txt").string()));
    EXPECT_FALSE(scope.allows((m_root / "shared/sub/a.txt").string()));
    EXPECT_FALSE(scope.allows((m_root / "shared-not/a.txt").string()));

    // A Tree grant covers any depth, but treetop is a different component that merely begins with
    // the same letters.
    ASSERT_TRUE(scope.grant({(m_root / "tree").string(), Grant::Kind::Tree}));
    EXPECT_TRUE(scope.allows((m_root / "tree/sub/deep/a.txt").string()));
    EXPECT_FALSE(scope.allows((m_root / "treetop").string()));
    EXPECT_FALSE(scope.allows((m_root / ".ssh/id_ed25519").string()));
}

TEST_F(DocumentsScope, ListenerHearsEveryNewGrantOnce) {
    auto scope = packaged();
    std::vector<std::vector<Grant>> heard;
    // The listener is given the whole list of grants, not just the new one. Repeating a grant
    // succeeds but announces nothing, so heard has one entry after two calls.
    scope.on_grant([&](const std::vector<Grant>& all) { heard.push_back(all); });
    Grant grant{doc("/Other"), Grant::Kind::Tree};
    ASSERT_TRUE(scope.grant(grant));
    ASSERT_TRUE(scope.grant(grant));
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0], std::vector<Grant>{grant});
}

TEST_F(DocumentsScope, CheckPathAccessAllowsTheDocumentsFolderOrTheScopeAndNamesThePathOtherwise) {
    auto empty = FsScope::from_patterns({}, {});
    ASSERT_TRUE(empty);
    // The scope has no patterns and no grants, so this path passes because of where it lies in the
    // documents folder. The next one starts in the same place but climbs out and is refused.
    EXPECT_TRUE(check_path_access(*empty, doc("/Ombrix/logs/run.wpilog")));
    EXPECT_EQ(check_path_access(*empty, doc("/Ombrix/../../.ssh/id_ed25519")).error(),
              "Divude doesn't have access to " + doc("/Ombrix/../../.ssh/id_ed25519"));
    ASSERT_TRUE(empty->grant({doc("/Other/notes.txt"), Grant::Kind::File}));
    EXPECT_TRUE(check_path_access(*empty, doc("/Other/notes.txt")));
}

TEST(PathPattern, GlobsMatchWithinAComponentAndDoubleStarsAcrossThem) {
    struct Case {
        const char* pattern;
        const char* path;
        bool match;
    } cases[] = {
        {"/a/*", "/a/b", true},          {"/a/*", "/a/b/c", false},       {"/a/*", "/a", false},
        {"/a/**", "/a", true},           {"/a/**", "/a/b/c", true},       {"/a/**/z", "/a/z", true},
        {"/a/**/z", "/a/b/c/z", true},   {"/a/**/z", "/a/b/c/y", false},  {"/a/*.log", "/a/x.log", true},
        {"/a/*.log", "/a/x.txt", false}, {"/a/?.log", "/a/x.log", true},  {"/a/?.log", "/a/xy.log", false},
        {"/a/**/*.log", "/a/.hidden.log", true},                          {"/a/b", "/a/b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
        auto pattern = PathPattern::create(c.pattern);
        ASSERT_TRUE(pattern);
        EXPECT_EQ(pattern->matches(c.path), c.match);
    }
}

TEST(PathPattern, RefusesRelativePatternsUnknownVariablesAndClimbingAfterAWildcard) {
    EXPECT_EQ(PathPattern::create("a/b").error(), "invalid path pattern `a/b`");
    // What the star will stand for isn't known when the pattern is made, so a climb after it can't
    // be worked out and the pattern is refused.
    EXPECT_EQ(PathPattern::create("/a/*/../b").error(), "invalid path pattern `/a/*/../b`");
    EXPECT_EQ(PathPattern::create("$NOWHERE/x").error(), "unknown path variable $NOWHERE");
}

TEST(PathPattern, TextOfAVariableIsLiteralEvenWithWildcardCharacters) {
    TempFolder root;
    // The folder name really contains a star, which POSIX file systems allow.
    stdfs::create_directories(root / "do*cs");
    ScopedEnv env("XDG_DOCUMENTS_DIR", (root / "do*cs").string());
    auto pattern = PathPattern::create("$DOCUMENT/**");
    ASSERT_TRUE(pattern);
    EXPECT_TRUE(pattern->matches(root / "do*cs/x"));
    // If the star from the variable acted as a wildcard, do*cs would also match doXcs and the
    // scope would reach a different folder.
    EXPECT_FALSE(pattern->matches(root / "doXcs/x"));
}

}  // namespace
}  // namespace ombrix::plugins::fs
