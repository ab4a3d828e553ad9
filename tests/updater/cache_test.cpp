// The update cache as the check finds it: what it takes as a downloaded release of the channel, what
// it removes, and what it leaves alone.

#include "src/updater/cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "tests/updater/support.hpp"

namespace ombrix::updater {
namespace {

using nlohmann::json;
using updater_test::read_file;
using updater_test::write_file;

// The first test spells this host out again inside its expected record, so the two change
// together.
constexpr std::string_view kHost = "https://updates.example.test";

// Each test starts with an empty temporary directory, its own signing key and settings naming
// both. A test puts files where a download would, then asks the lookup through a new handle, so
// what carries over from one lookup to the next is what lies on disk.
class Cache : public ::testing::Test {
protected:
    Cache() {
        settings = std::make_shared<const UpdaterSettings>(
            updater_test::test_settings(dir.path(), std::string(kHost), key.public_key()));
    }

    ChannelUpdater handle(ReleaseChannel channel) { return build_channel_updater(settings, channel).value(); }

    // Signs the current `package` bytes together with the version, so altering either afterwards
    // breaks the match. The doubled braces matter: nlohmann::json makes an object of a list of
    // pairs that start with a string, but a lone {"url", "x"} becomes an array.
    json release(const std::string& version) {
        return {{"version", version},
                {"platforms", {{"linux-x86_64", {{"url", "https://dl.example.test/p"},
                                                 {"signature", key.sign(package, "version:" + version)}}}}}};
    }

    // Writes the cache as a download for the channel leaves it, in its private folder (or `at`).
    void write_cache(ReleaseChannel channel, const std::string& version, std::optional<std::filesystem::path> at = {}) {
        auto target = at.value_or(folder());
        // mkdir creates one level only, so the parents come first. A folder that already exists
        // keeps its mode, and the files go into it as it stands.
        std::filesystem::create_directories(target.parent_path());
        ::mkdir(target.c_str(), 0700);
        write_file(target / "package", package);
        // The release itself says nothing of a channel. The feed URL stored beside it is what ties
        // the download to one.
        write_file(target / "release.json", serialize_downloaded_release(feed_url(*settings, channel), release(version)));
    }

    // The lookup is given only a handle, so this path has to match the one that the settings
    // derive from `dir`.
    std::filesystem::path folder() const { return dir / "cache/update"; }

    // Members are built in the order of declaration, and the key's path is taken from `dir`, so
    // `dir` stays ahead of `key`.
    updater_test::TempDir dir;
    updater_test::SigningKey key{dir / "key"};
    std::shared_ptr<const UpdaterSettings> settings;
    std::string package = "#!/bin/sh\necho 2026.2.0\n";
};

TEST_F(Cache, AVerifyingReleaseOfTheChannelIsTakenAndLeftInPlace) {
    write_cache(ReleaseChannel::Stable, "2026.2.0");
    auto before = read_file(folder() / "release.json");
    // Compared as text, so the order of the fields and the absence of spaces are fixed too, not
    // just the values.
    EXPECT_TRUE(before.starts_with(R"({"endpoint":"https://updates.example.test/studio/stable/latest.json","rawJson":{)"));
    EXPECT_FALSE(before.ends_with("\n"));
    auto found = find_cached_update(handle(ReleaseChannel::Stable));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "2026.2.0");
    EXPECT_EQ(found->release, release("2026.2.0"));
    // A lookup that succeeds only reads: record and package must still be the same bytes.
    EXPECT_EQ(read_file(folder() / "release.json"), before);
    EXPECT_EQ(read_file(folder() / "package"), package);

    // The record's array form reads the same.
    write_file(folder() / "release.json",
               json::array({feed_url(*settings, ReleaseChannel::Stable), release("2026.2.0")}).dump());
    // The array goes by position, feed URL first and release second. The package is still the one
    // written at the start, so only the form of the record differs.
    EXPECT_TRUE(find_cached_update(handle(ReleaseChannel::Stable)));
}

TEST_F(Cache, WhatDoesNotServeTheChannelIsRemoved) {
    struct Case {
        std::string name;
        std::function<void()> prepare;
        // No row sets this, so the nightly download below is looked up as a stable one.
        ReleaseChannel channel = ReleaseChannel::Stable;
    };
    // Most rows write a valid cache and then damage one thing. The comma operator runs its left
    // side first; the other way round, write_cache would put the damaged file right again. The
    // 2026.1.1 row is properly signed, so only its version counts against it.
    const Case cases[] = {
        {"an empty record", [&] { write_cache(ReleaseChannel::Stable, "2026.2.0"), write_file(folder() / "release.json", ""); }},
        {"other JSON", [&] { write_cache(ReleaseChannel::Stable, "2026.2.0"), write_file(folder() / "release.json", R"({"endpoint":"x"})"); }},
        {"text after the record",
         [&] {
             write_cache(ReleaseChannel::Stable, "2026.2.0");
             // The argument is built before write_file runs, so the old record is read before it
             // is replaced. The result is a complete object followed by one stray byte.
             write_file(folder() / "release.json", read_file(folder() / "release.json") + "x");
         }},
        {"another channel's download", [&] { write_cache(ReleaseChannel::Nightly, "2026.2.0"); }},
        {"a release the program has reached", [&] { write_cache(ReleaseChannel::Stable, "2026.1.1"); }},
        {"no package", [&] { write_cache(ReleaseChannel::Stable, "2026.2.0"), std::filesystem::remove(folder() / "package"); }},
        {"one byte of the package changed",
         [&] { write_cache(ReleaseChannel::Stable, "2026.2.0"), write_file(folder() / "package", package + " "); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder());
        c.prepare();
        EXPECT_FALSE(find_cached_update(handle(c.channel)));
        // The lookup itself does the removing, so this check has to come after it.
        EXPECT_FALSE(std::filesystem::exists(folder()));
    }
    // The nightly download serves a nightly check.
    write_cache(ReleaseChannel::Nightly, "2026.2.0");
    // The same files were removed above when asked for as stable, so it was the channel that
    // failed there, not the download.
    EXPECT_TRUE(find_cached_update(handle(ReleaseChannel::Nightly)));
}

TEST_F(Cache, AMissingOrUnreadableRecordLeavesTheFolderAlone) {
    EXPECT_FALSE(find_cached_update(handle(ReleaseChannel::Stable)));
    EXPECT_FALSE(std::filesystem::exists(folder())) << "nothing is created";
    std::filesystem::create_directories(folder().parent_path());
    ::mkdir(folder().c_str(), 0700);
    // A directory in place of the record cannot be read as a file even by root, whereas root would
    // get past a file with its permissions taken away. The folder around it is 0700, so its mode
    // gives no reason to remove it.
    std::filesystem::create_directories(folder() / "release.json");
    write_file(folder() / "package", package);
    EXPECT_FALSE(find_cached_update(handle(ReleaseChannel::Stable)));
    EXPECT_TRUE(std::filesystem::exists(folder() / "package"));
}

// A cache that others could have written (or that leads elsewhere) could offer any older signed
// release, so none of it is trusted: the folder goes, and only the link where it is one.
TEST_F(Cache, AFolderThatIsNotPrivateIsRemovedBeforeAnythingInItIsTrusted) {
    namespace fs = std::filesystem;
    const fs::path elsewhere = dir / "elsewhere";
    struct Case {
        std::string name;
        std::function<bool()> prepare;  // false: the case cannot be made here
    };
    // Each row begins with a cache that would verify, so only the link, the mode or the owner can
    // be the reason for its removal.
    const Case cases[] = {
        {"a link to a valid cache",
         [&] {
             write_cache(ReleaseChannel::Stable, "2026.2.0", elsewhere);
             fs::create_symlink(elsewhere, folder());
             return true;
         }},
        {"a folder others may read and enter", [&] {
             write_cache(ReleaseChannel::Stable, "2026.2.0");
             // 0755 lets nobody else write, and the folder must still go. chmod sets the bits
             // exactly, while a mode given to mkdir is cut down by the umask.
             return ::chmod(folder().c_str(), 0755) == 0;
         }},
        {"a folder others may write in", [&] {
             write_cache(ReleaseChannel::Stable, "2026.2.0");
             return ::chmod(folder().c_str(), 0777) == 0;
         }},
        {"another user's folder", [&] {
             write_cache(ReleaseChannel::Stable, "2026.2.0");
             // Without root the && stops before chown and the row reports false. With root the
             // mode stays 0700, so the owner alone is wrong.
             return ::geteuid() == 0 && ::chown(folder().c_str(), 65534, 65534) == 0;
         }},
    };
    // For the link row write_cache creates the parent of `elsewhere`, not that of the link, and
    // create_symlink needs the latter to exist.
    fs::create_directories(folder().parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all deletes a link without following it, so the target needs a call of its own.
        fs::remove_all(folder());
        fs::remove_all(elsewhere);
        if (!c.prepare()) {
            std::printf("skipped \"%s\": it needs root to make\n", c.name.c_str());
            continue;
        }
        EXPECT_FALSE(find_cached_update(handle(ReleaseChannel::Stable)));
        // symlink_status looks at the entry itself. fs::exists would follow a link and call a
        // dangling one absent.
        EXPECT_EQ(fs::symlink_status(folder()).type(), fs::file_type::not_found);
        if (fs::exists(elsewhere)) {
            EXPECT_EQ(read_file(elsewhere / "package"), package) << "a link's target is left alone";
        }
    }

    // A download writes into a new private folder in place of a link, never through it.
    write_cache(ReleaseChannel::Stable, "2026.2.0", elsewhere);
    fs::create_symlink(elsewhere, folder());
    ASSERT_TRUE(prepare_update_cache(folder()));
    struct stat info {};
    // lstat does not follow links either, so a link left in place would fail the directory check
    // instead of passing as its target.
    ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_TRUE(fs::is_empty(folder()));
    EXPECT_EQ(read_file(elsewhere / "package"), package);
}

TEST_F(Cache, APrivateFolderIsKeptAndAMissingOneCreatedPrivate) {
    struct stat info {};
    // The umask must not open it.
    auto old_mask = ::umask(0);
    // With the mask at 0 the requested mode arrives uncut; under a mask of 077 even a request for
    // 0777 would end up as 0700 and look right. The mask belongs to the whole process, so it is
    // restored before the ASSERT, which leaves the test when it fails.
    auto prepared = prepare_update_cache(folder());
    ::umask(old_mask);
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(::lstat(folder().c_str(), &info), 0);
    // 07777 drops the file type but keeps the setuid, setgid and sticky bits, so none of those may
    // be set either.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    write_cache(ReleaseChannel::Stable, "2026.2.0");
    // This second call finds a filled private folder and must keep its contents, or the lookup
    // below would find nothing.
    EXPECT_TRUE(prepare_update_cache(folder()));
    EXPECT_EQ(check_update_cache(folder()), true);
    EXPECT_TRUE(find_cached_update(handle(ReleaseChannel::Stable)));
    EXPECT_EQ(check_update_cache(dir / "none"), false);
}

}  // namespace
}  // namespace ombrix::updater
