/*
 * Checks the pieces of the storage code that need no server: path rules, error texts, reading a
 * connection from JSON, and the bookkeeping for progress and cancelling. Most tests walk a table
 * of cases and name the current one with SCOPED_TRACE, so a failure tells which input caused it.
 * Error texts are compared whole, so a change of wording breaks a test. Remote paths, cache paths
 * and local files to upload each have rules of their own, tested separately. Only the access test
 * touches the disk, because it has to resolve real links; the clock test gets its time from a list
 * instead of waiting.
 */
#include "src/storage_sftp/storage_sftp.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

namespace ombrix::storage_sftp {
namespace {

using json = nlohmann::json;

TEST(StoragePath, RefusesEmptyDotAndDotDotComponentsWithTheQuotedPath) {
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {
        {"", R"("" isn't a valid storage path)"},
        {"/logs/a", R"("/logs/a" isn't a valid storage path)"},
        {"logs/a/", R"("logs/a/" isn't a valid storage path)"},
        {"logs//a", R"("logs//a" isn't a valid storage path)"},
        {".", R"("." isn't a valid storage path)"},
        {"..", R"(".." isn't a valid storage path)"},
        {"logs/./a", R"("logs/./a" isn't a valid storage path)"},
        {"logs/../a", R"("logs/../a" isn't a valid storage path)"},
        {"a\\b/../\"c\"", R"("a\\b/../\"c\"" isn't a valid storage path)"},
        {"tab\there/..", R"("tab\there/.." isn't a valid storage path)"},
        {"e\xCC\x81/\x7F/..", R"("e\u{301}/\u{7f}/.." isn't a valid storage path)"},
        {"\xC3\xA9t\xC3\xA9//", "\"\xC3\xA9t\xC3\xA9//\" isn't a valid storage path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = validate_storage_path("/srv/team", c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
    }
}

// Only whole components of one or two dots are refused, so three dots, a leading dot or dots
// inside a name pass, and a backslash is an ordinary character. Joining adds a slash unless the
// root is empty or already ends in one: /srv/team/ and logs/a give /srv/team/logs/a, while /srv//
// keeps both of its slashes.
TEST(StoragePath, AcceptsDotNamesAndBackslashesAndJoinsWithTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* full;
    } cases[] = {
        {"/srv/team", ".logs/a", "/srv/team/.logs/a"}, {"/srv/team", "logs/...", "/srv/team/logs/..."},
        {"/srv/team", "logs/a..b", "/srv/team/logs/a..b"}, {"/srv/team", "logs\\a", "/srv/team/logs\\a"},
        {"", "logs/a", "logs/a"},                        {"/srv/team/", "logs/a", "/srv/team/logs/a"},
        {"/", "logs/a", "/logs/a"},                      {"/srv//", "x", "/srv//x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = validate_storage_path(c.root, c.path);
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.full);
    }
}

// A file directly below / has / as its parent, and a name without a slash has an empty one.
TEST(StoragePath, ParentFolderIsTextBeforeTheLastSlash) {
    EXPECT_EQ(storage_parent_folder("team/2024/q1.wpilog"), "team/2024");
    EXPECT_EQ(storage_parent_folder("/q1.wpilog"), "/");
    EXPECT_EQ(storage_parent_folder("q1.wpilog"), "");
}

// A missing file gives the same text for each verb and drops the server's own message; other
// errors keep the verb, the path and the detail.
TEST(StorageErrorText, NamesMissingPathsAndOtherwiseTheVerbAndTheError) {
    auto missing = SftpError::status(kFxNoSuchFile, "gone");
    for (const char* verb : {"open", "create", "move", "replace", "delete", "list"}) {
        EXPECT_EQ(storage_error_text(missing, verb, "/srv/a"), "/srv/a doesn't exist");
    }
    EXPECT_EQ(storage_error_text(SftpError::status(3, "m"), "delete", "/srv/team/a.wpilog"),
              "Couldn't delete /srv/team/a.wpilog: Permission denied: m");
    EXPECT_EQ(storage_error_text(SftpError::io("broken pipe"), "open", "/x"), "Couldn't open /x: I/O: broken pipe");
    EXPECT_EQ(storage_error_text(SftpError::unexpected(), "list", "/x"), "Couldn't list /x: Unexpected packet");
    EXPECT_EQ(storage_error_text(SftpError::status(8, "no"), "move", "/x"), "Couldn't move /x: Operation unsupported: no");
}

TEST(StorageConnectionReading, ReadsObjectsAndArraysAndReportsTheFirstFault) {
    auto full = json::parse(R"({"kind":"sftp","host":"h","port":22,"username":"u","password":null,"root":""})");
    auto c = deserialize_storage_connection(full);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->host, "h");
    EXPECT_EQ(c->port, 22);
    // An explicit null and an absent field both read as no value.
    EXPECT_FALSE(c->password);
    EXPECT_FALSE(c->private_key);

    // The array form goes by position: host, port, username, password, private key, root. The
    // empty password stays a value and doesn't turn into an absent one.
    auto array = deserialize_storage_connection(json::parse(R"(["h",65535,"u","",null,"/r"])"));
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->port, 65535);
    EXPECT_EQ(array->password, std::optional<std::string>(""));
    EXPECT_EQ(array->root, "/r");

    // Password and private key may be missing, the other four fields may not. The port must be a
    // JSON integer from 0 to 65535: 65536 is one too many, and 22.0 is refused although its value
    // is whole. An array must have exactly six elements.
    struct Case {
        const char* json;
        const char* error;
    } faults[] = {
        {R"({"host":"h","port":22,"username":"u"})", "missing field `root`"},
        {R"({"port":22,"username":"u","root":""})", "missing field `host`"},
        {R"({"host":null,"port":22,"username":"u","root":""})", "invalid type: null, expected a string"},
        {R"({"host":"h","port":65536,"username":"u","root":""})", "invalid value: integer `65536`, expected u16"},
        {R"({"host":"h","port":-1,"username":"u","root":""})", "invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","port":22.5,"username":"u","root":""})", "invalid type: floating point `22.5`, expected u16"},
        {R"({"host":"h","port":22.0,"username":"u","root":""})", "invalid type: floating point `22.0`, expected u16"},
        {R"({"host":"h","port":"22","username":"u","root":""})", "invalid type: string \"22\", expected u16"},
        {R"(["h",22,"u",null,null])", "invalid length 5, expected struct StorageConnection with 6 elements"},
        {R"(["h",22,"u",null,null,"",1])", "invalid length 7, expected fewer elements in array"},
        {R"("h")", "invalid type: string \"h\", expected struct StorageConnection"},
    };
    for (const auto& f : faults) {
        SCOPED_TRACE(f.json);
        auto r = deserialize_storage_connection(json::parse(f.json));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), f.error);
    }
    // Reading checks types and ranges only, so an empty host and port 0 pass here.
    auto empty = deserialize_storage_connection(json::parse(R"({"host":"","port":0,"username":"","root":""})"));
    EXPECT_TRUE(empty);
}

// The root isn't part of the key, so two storages that differ only in their root get equal keys.
// Equal keys must also hash alike, or a hash map would miss the entry. An absent password and an
// empty one are different logins.
TEST(ServerKey, IgnoresTheRootButTellsAbsentFromEmptyPasswords) {
    StorageConnection a{"h", 22, "u", std::nullopt, std::nullopt, "/a"};
    StorageConnection b = a;
    b.root = "/b";
    EXPECT_EQ(ServerKey::of(a), ServerKey::of(b));
    EXPECT_EQ(ServerKeyHash{}(ServerKey::of(a)), ServerKeyHash{}(ServerKey::of(b)));
    b.password = "";
    EXPECT_NE(ServerKey::of(a), ServerKey::of(b));
}

// Both paths are compared component by component, with doubled slashes and single dots ignored.
// The path must go below the cache folder, not just name it. A .. is refused even where it would
// stay inside, case counts, and backslashes don't separate. A trailing slash is accepted here; the
// download then fails when it creates its part file.
TEST(CacheFolderCheck, ComparesComponentsSplitOnSlash) {
    const std::string cache = "/home/u/.cache/studio.ombrix";
    struct Case {
        std::string path;
        bool accepted;
    } cases[] = {
        {cache + "/storage/a.mp4", true},
        {"/home/u//.cache/studio.ombrix/./storage//a.mp4", true},
        {cache, false},
        {cache + "/", false},
        {cache + "/storage/../storage/a.mp4", false},
        {"/home/u/.cache/Studio.ombrix/a.mp4", false},
        {"home/u/.cache/studio.ombrix/a.mp4", false},
        {"/home/u/.cache/studio.ombrix\\storage\\a.mp4", false},
        {cache + "/storage/a.mp4/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(inside_cache_folder(cache, c.path), c.accepted);
    }
}

// Trailing slashes belong to the last component, so a.mp4/ and a.mp4 have the same parent. The
// root and the empty path have an empty one.
TEST(LocalParentFolder, DropsTheLastComponentWithItsTrailingSlashes) {
    struct Case {
        const char* path;
        const char* parent;
    } cases[] = {
        {"/c/storage/a.mp4", "/c/storage"}, {"/c/storage/a.mp4/", "/c/storage"}, {"/c/storage//a.mp4//", "/c/storage"},
        {"/a.mp4", "/"},                    {"/a.mp4/", "/"},                    {"a.mp4", ""},
        {"a.mp4/", ""},                     {"/", ""},                           {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(local_parent_folder(c.path), c.parent);
    }
}

TEST(PathAccess, AllowsDocumentsOmbrixWithLinksResolvedAndRefusesTheRest) {
    // The process id keeps test processes that run at the same time out of each other's folders.
    auto base = std::filesystem::temp_directory_path() / ("ombrix-access-" + std::to_string(getpid()));
    std::filesystem::create_directories(base / "Ombrix" / "logs");
    std::filesystem::create_directories(base / "outside");
    std::filesystem::create_symlink(base / "outside", base / "Ombrix" / "escape");
    StorageHost host = StorageHost::defaults();
    host.documents_folder = [&]() -> Result<std::string> { return base.string(); };
    host.file_scope_allows = nullptr;
    auto b = base.string();
    // Neither a.wpilog nor the folder x in the next line exists, so a path may be allowed before
    // anything is there.
    EXPECT_TRUE(check_path_access(host, b + "/Ombrix/logs/a.wpilog"));
    EXPECT_TRUE(check_path_access(host, b + "/Ombrix/x/../logs/a.wpilog"));
    // Refused in turn: the Ombrix folder itself, a way out through .., a way out through the link,
    // a sibling folder, and a relative path.
    for (std::string refused : {b + "/Ombrix", b + "/Ombrix/../outside/a", b + "/Ombrix/escape/a", b + "/other",
                                std::string("Ombrix/a")}) {
        SCOPED_TRACE(refused);
        auto r = check_path_access(host, refused);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Divude doesn't have access to " + refused);
    }
    // The file scope can allow a path outside Documents/Ombrix; the same path was refused above
    // while no scope was set.
    host.file_scope_allows = [&](const std::string& p) { return p == b + "/other"; };
    EXPECT_TRUE(check_path_access(host, b + "/other"));
    std::filesystem::remove_all(base);
}

TEST(Progress, ReportsOnlyAfterAHundredMillisecondsAsPlainDecimal) {
    using namespace std::chrono_literals;
    std::vector<std::string> sent;
    ProgressChannel channel = [&](const std::string& m) {
        sent.push_back(m);
        return false;  // a failing channel changes nothing
    };
    // Each reading of the clock takes the next of these times, in microseconds after the start.
    std::vector<int> readings = {0,        // construction
                                 0,        // start()
                                 99'999,   // 99.999 ms: nothing
                                 100'000,  // exactly 100 ms: a report ...
                                 100'005,  // ... whose second reading becomes the last report
                                 200'004,  // 99.999 ms after that reading: nothing
                                 200'005,  // 100 ms after it: a report
                                 200'010,
                                 150'000,  // the clock went back: counts as no time
                                 300'009,  // 99.999 ms after the last report
                                 300'010,  // 100 ms
                                 300'011};
    // The clock takes its time from this list. A reading too many makes at() throw, and the check
    // of next at the end catches one too few, so the number of readings is tested as well as the
    // times.
    size_t next = 0;
    const auto origin = ProgressClock::Clock::time_point(1h);
    ProgressClock clock([&] { return origin + std::chrono::microseconds(readings.at(next++)); });
    clock.start();
    // Seven blocks use the ten readings left after construction and start(): one for each block,
    // and a second for each of the three that report. Blocks two, four and seven report, which
    // gives the counts expected below.
    for (uint64_t count : {262'144u, 524'288u, 786'432u, 1'048'576u, 1'310'720u, 1'572'864u, 1'835'008u}) {
        clock.block_done(channel, count);
    }
    EXPECT_EQ(next, readings.size());
    EXPECT_EQ(sent, (std::vector<std::string>{"524288", "1048576", "1835008"}));
}

// The second number is the largest a uint64_t can hold, so the count must not pass through a
// signed or floating type. Without a channel the result is false and nothing is sent.
TEST(Progress, SendsTheCountAsPlainDecimal) {
    std::vector<std::string> sent;
    ProgressChannel channel = [&](const std::string& m) {
        sent.push_back(m);
        return true;
    };
    EXPECT_TRUE(send_progress(channel, 262144));
    EXPECT_TRUE(send_progress(channel, 18446744073709551615u));
    EXPECT_FALSE(send_progress(nullptr, 1));
    EXPECT_EQ(sent, (std::vector<std::string>{"262144", "18446744073709551615"}));
}

// Each insert gives a new flag, and the map keeps the latest for an id: after two inserts, cancel
// reaches only the second flag. Cancelling an unknown id does nothing, and neither does cancelling
// after the upload has been removed.
TEST(Uploads, CancelSetsOnlyTheRegisteredFlagAndALaterRegistrationReplacesIt) {
    SftpUploads uploads;
    auto first = uploads.insert("id");
    auto second = uploads.insert("id");
    uploads.cancel("other");
    uploads.cancel("id");
    EXPECT_FALSE(first->load());
    EXPECT_TRUE(second->load());
    auto third = uploads.insert("x");
    uploads.remove("x", third);
    uploads.cancel("x");
    EXPECT_FALSE(third->load());
}

// remove takes the flag as well as the id and drops the entry only if it still holds that flag. By
// id alone, the earlier upload's end would take away the later one's entry, and it could no longer
// be cancelled.
TEST(Uploads, AnEarlierUploadThatEndsLeavesALaterOneWithTheSameIdCancellable) {
    SftpUploads uploads;
    auto earlier = uploads.insert("id");
    auto later = uploads.insert("id");
    uploads.remove("id", earlier);
    uploads.cancel("id");
    EXPECT_TRUE(later->load());
    EXPECT_FALSE(earlier->load());

    // The flag is reset so that the last check can tell whether the cancel after the matching
    // removal sets it again.
    later->store(false);
    uploads.remove("id", later);
    uploads.cancel("id");
    EXPECT_FALSE(later->load());
}

}  // namespace
}  // namespace ombrix::storage_sftp
