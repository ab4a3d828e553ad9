#include "framework/path.hpp"

#include <gtest/gtest.h>

#include "base/folders/folders.hpp"

using namespace ombrix::framework;

TEST(PathOperations, WorkLexicallyOnTextPaths) {
    EXPECT_EQ(normalize_path("a/./b/../c/"), "a/c");
    EXPECT_EQ(normalize_path(""), ".");
    EXPECT_EQ(normalize_path("/"), "/");
    EXPECT_EQ(join_paths({"/data", "logs", "../runs", "x.wpilog"}), "/data/runs/x.wpilog");
    EXPECT_EQ(resolve_paths({"/a", "b", "/c", "d"}), "/c/d");
    EXPECT_EQ(*dirname_of("/a/b/c.txt"), "/a/b");
    EXPECT_EQ(dirname_of("c.txt").error(), "Couldn't get the parent directory");
    EXPECT_EQ(*extname_of("/a/b.tar.gz"), "gz");
    EXPECT_EQ(extname_of("/a/b").error(), "Couldn't get the extension of the file");
    EXPECT_EQ(*basename_of("/a/log.wpilog", "wpilog"), "log");
    EXPECT_EQ(*basename_of("/a/log.wpilog", ".wpilog"), "log");
    EXPECT_EQ(*basename_of("/a/dir/", std::nullopt), "dir");
    EXPECT_EQ(basename_of("/", std::nullopt).error(), "Couldn't get the basename");
}

TEST(PathVariables, ResolveAtTheHeadOfAPatternOnly) {
    auto identifier = "studio.ombrix";
    std::string data = ombrix::folders::data_folder()->parent_path().string();
    EXPECT_EQ(*resolve_path_variables("$APPDATA/x/**", identifier), data + "/studio.ombrix/x/**");
    EXPECT_EQ(*resolve_path_variables("$APPLOG", identifier), data + "/studio.ombrix/logs");
    EXPECT_EQ(*resolve_path_variables("$TEMP/*", identifier), ombrix::folders::temporary_folder().string() + "/*");
    EXPECT_EQ(*resolve_path_variables("$HOME", identifier), ombrix::folders::home_folder()->string());
    EXPECT_EQ(*resolve_path_variables("$DOCUMENT/Ombrix/**", identifier),
              ombrix::folders::documents_folder()->string() + "/Ombrix/**");
    EXPECT_EQ(*resolve_path_variables("/plain/$HOME", identifier), "/plain/$HOME");
    EXPECT_EQ(resolve_path_variables("$NOPE/x", identifier).error(), "unknown path variable $NOPE");
    EXPECT_EQ(resolve_path_variables("$APPDATAX", identifier).error(), "unknown path variable $APPDATAX");
    EXPECT_EQ(path_variables().size(), 24u);
    for (auto name : path_variables()) {
        SCOPED_TRACE(name);
        auto folder = resolve_path_variables(name, identifier);
        // Every variable names a folder unless the system has none of that kind (no XDG user dirs).
        if (folder) EXPECT_TRUE(folder->starts_with("/"));
        else EXPECT_EQ(folder.error(), "unknown path");
    }
}

TEST(BaseDirectories, FollowThePageNumbers) {
    EXPECT_EQ(base_directory_from_number(0), std::nullopt);
    EXPECT_EQ(base_directory_from_number(1), BaseDirectory::Audio);
    EXPECT_EQ(base_directory_from_number(14), BaseDirectory::AppData);
    EXPECT_EQ(base_directory_from_number(23), BaseDirectory::Template);
    EXPECT_EQ(base_directory_from_number(24), std::nullopt);
}
