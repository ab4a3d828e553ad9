/*
 * Checks text-based path handling: normalizing, joining, resolving and splitting paths, replacing
 * a leading $ variable with a folder, and mapping numbers to base directories. Fallible calls
 * return either a value, read with `*`, or an error whose exact text is compared, so rewording a
 * message breaks these tests. The variables are checked twice: first against the folders the
 * program finds for itself, then against folders set through the environment.
 */
#include "framework/path.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include "base/folders/folders.hpp"
#include "tests/support/temp_folder.hpp"

using namespace ombrix::framework;

TEST(PathOperations, WorkLexicallyOnTextPaths) {
    // The dot goes, `b` is cancelled by the `..` after it, and the trailing slash is dropped,
    // leaving a/c.
    EXPECT_EQ(normalize_path("a/./b/../c/"), "a/c");
    EXPECT_EQ(normalize_path(""), ".");
    EXPECT_EQ(normalize_path("/"), "/");
    // Pieces are joined first and normalized after: /data/logs/../runs/x.wpilog loses `logs` to
    // the `..`.
    EXPECT_EQ(join_paths({"/data", "logs", "../runs", "x.wpilog"}), "/data/runs/x.wpilog");
    // Unlike a join, an absolute piece starts over, so /c discards /a/b.
    EXPECT_EQ(resolve_paths({"/a", "b", "/c", "d"}), "/c/d");
    EXPECT_EQ(*dirname_of("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(dirname_of("c.txt").error(), "Couldn't get the parent directory");
    // Only the part after the last dot counts: gz, not tar.gz.
    EXPECT_EQ(*extname_of("/a/b.tar.gz"), "gz");
    EXPECT_EQ(extname_of("/a/b").error(), "Couldn't get the extension of the file");
    // The suffix may come with or without its dot; either way no dot is left behind on `log`.
    EXPECT_EQ(*basename_of("/a/log.wpilog", "wpilog"), "log");
    EXPECT_EQ(*basename_of("/a/log.wpilog", ".wpilog"), "log");
    EXPECT_EQ(*basename_of("/a/dir/", std::nullopt), "dir");
    EXPECT_EQ(basename_of("/", std::nullopt).error(), "Couldn't get the basename");
}

TEST(PathVariables, ResolveAtTheHeadOfAPatternOnly) {
    auto identifier = "studio.ombrix";
    // The program's own data folder lies one level below the user's, so its parent is the base to
    // which the identifier is added.
    std::string data = ombrix::folders::data_folder()->parent_path().string();
    EXPECT_EQ(*resolve_path_variables("$APPDATA/x/**", identifier), data + "/studio.ombrix/x/**");
    EXPECT_EQ(*resolve_path_variables("$APPLOG", identifier), data + "/studio.ombrix/logs");
    EXPECT_EQ(*resolve_path_variables("$TEMP/*", identifier), ombrix::folders::temporary_folder().string() + "/*");
    EXPECT_EQ(*resolve_path_variables("$HOME", identifier), ombrix::folders::home_folder()->string());
    EXPECT_EQ(*resolve_path_variables("$DOCUMENT/Ombrix/**", identifier),
              ombrix::folders::documents_folder()->string() + "/Ombrix/**");
    // A variable further along the path is plain text and stays as written.
    EXPECT_EQ(*resolve_path_variables("/plain/$HOME", identifier), "/plain/$HOME");
    EXPECT_EQ(resolve_path_variables("$NOPE/x", identifier).error(), "unknown path variable $NOPE");
    // The whole name must match: $APPDATAX is not taken as $APPDATA followed by an X.
    EXPECT_EQ(resolve_path_variables("$APPDATAX", identifier).error(), "unknown path variable $APPDATAX");
    EXPECT_EQ(path_variables().size(), 24u);
}

// Every variable with the user's folders set, each expected folder written out; the desktop's special
// folders (music, downloads, ...) are GLib's, which the program hands on as they are.
TEST(PathVariables, EachNamesTheFolderOfItsKind) {
    ombrix::testing::TempFolder root;
    const std::string r = root.path().string();
    using ombrix::testing::ScopedEnv;
    // Each setting points to a different subfolder, so a variable that reads the wrong one gives a
    // visibly wrong path.
    ScopedEnv home("HOME", r + "/home"), config("XDG_CONFIG_HOME", r + "/config"), data("XDG_DATA_HOME", r + "/data"),
        cache("XDG_CACHE_HOME", r + "/cache"), bin("XDG_BIN_HOME", r + "/bin"), run("XDG_RUNTIME_DIR", r + "/run"),
        temp("TMPDIR", r + "/tmp"), documents("XDG_DOCUMENTS_DIR", r + "/docs");
    const std::string exe_folder = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
    // $EXE follows XDG_BIN_HOME, while $RESOURCE is the folder of the running executable.
    const std::pair<std::string_view, std::string> folders[] = {
        {"$APPCACHE", r + "/cache/app.id"},     {"$APPCONFIG", r + "/config/app.id"},
        {"$APPDATA", r + "/data/app.id"},       {"$APPLOCALDATA", r + "/data/app.id"},
        {"$APPLOG", r + "/data/app.id/logs"},   {"$LOG", r + "/data/app.id/logs"},
        {"$CACHE", r + "/cache"},               {"$CONFIG", r + "/config"},
        {"$DATA", r + "/data"},                 {"$LOCALDATA", r + "/data"},
        {"$DOCUMENT", r + "/docs"},             {"$EXE", r + "/bin"},
        {"$FONT", r + "/data/fonts"},           {"$HOME", r + "/home"},
        {"$RESOURCE", exe_folder},              {"$RUNTIME", r + "/run"},
        {"$TEMP", r + "/tmp"},
    };
    for (const auto& [name, folder] : folders) {
        SCOPED_TRACE(name);
        auto resolved = resolve_path_variables(name, "app.id");
        ASSERT_TRUE(resolved) << resolved.error();
        EXPECT_EQ(*resolved, folder);
    }
    const std::pair<std::string_view, GUserDirectory> special[] = {
        {"$AUDIO", G_USER_DIRECTORY_MUSIC},       {"$DESKTOP", G_USER_DIRECTORY_DESKTOP},
        {"$DOWNLOAD", G_USER_DIRECTORY_DOWNLOAD}, {"$PICTURE", G_USER_DIRECTORY_PICTURES},
        {"$PUBLIC", G_USER_DIRECTORY_PUBLIC_SHARE}, {"$TEMPLATE", G_USER_DIRECTORY_TEMPLATES},
        {"$VIDEO", G_USER_DIRECTORY_VIDEOS},
    };
    for (const auto& [name, kind] : special) {
        SCOPED_TRACE(name);
        // GLib returns null for a folder the desktop has not configured, so either outcome is
        // accepted as long as the resolver agrees.
        const char* dir = g_get_user_special_dir(kind);
        auto resolved = resolve_path_variables(name, "app.id");
        if (dir) EXPECT_EQ(resolved.value_or("(failed)"), dir);
        else EXPECT_EQ(resolved.error(), "unknown path");
    }
    // 17 written-out folders and 7 special ones make 24, so a variable added without a row here
    // fails the test.
    EXPECT_EQ(std::size(folders) + std::size(special), path_variables().size());
    // Without a runtime folder the system has none to name.
    ::unsetenv("XDG_RUNTIME_DIR");
    // $RUNTIME resolved in the loop above, so this also shows that the earlier answer is not kept.
    // A known variable without a folder gives this error, not the "unknown path variable" one.
    EXPECT_EQ(resolve_path_variables("$RUNTIME", "app.id").error(), "unknown path");
}

TEST(BaseDirectories, FollowThePageNumbers) {
    // Valid numbers run from 1 to 23; 0 and 24 check both edges, and 14 would catch a shift in the
    // middle.
    EXPECT_EQ(base_directory_from_number(0), std::nullopt);
    EXPECT_EQ(base_directory_from_number(1), BaseDirectory::Audio);
    EXPECT_EQ(base_directory_from_number(14), BaseDirectory::AppData);
    EXPECT_EQ(base_directory_from_number(23), BaseDirectory::Template);
    EXPECT_EQ(base_directory_from_number(24), std::nullopt);
}
