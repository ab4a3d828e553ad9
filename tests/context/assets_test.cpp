/*
 * Tests the asset table built from the test pages: its keys and script hashes, the entry each
 * request path leads to, and the errors for paths or data that cannot be served. Expected bytes
 * are read from the folder on disk at run time, so the embedded copy and the folder must stay in
 * step. A small hand-made table without an index page covers the failures, which the fallback to
 * /index.html would otherwise hide.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "context/assets.hpp"

namespace ombrix::context {
const AssetTableData& test_pages();

namespace {

std::string file_text(const std::string& relative) {
    std::ifstream in(std::string(OMBRIX_TEST_DIR) + "/pages/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(AssetTable, HoldsEveryFileOfTheFolderUnderItsSlashKeyInByteOrder) {
    const auto& data = test_pages();
    std::vector<std::string_view> keys;
    for (const auto& e : data.entries) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string_view>{"/.well-known/assetlinks.json", "/a b.txt", "/assets/app.js",
                                                   "/docs/index.html", "/index.html", "/sw.js",
                                                   "/youtube-player.html"}));
    // Every script of the folder has its content-security hash.
    EXPECT_EQ(data.script_hashes.size(), 2u);
    for (auto hash : data.script_hashes) {
        EXPECT_TRUE(hash.starts_with("sha256-"));
        // 7 characters for "sha256-" and 44 for the Base64 form of a 32-byte digest, padding
        // included.
        EXPECT_EQ(hash.size(), 7u + 44u);
    }
}

TEST(AssetTable, AnswersFilesRoutesAndSinglePageFallbacks) {
    AssetTable table(test_pages());
    struct Case {
        const char* path;
        const char* key;
    };
    // Besides exact files, "/youtube-player" gains ".html", "/docs" gains "/index.html", and
    // "/dashboards/abc", which names no file, ends at the main page.
    const Case cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/sw.js", "/sw.js"},
        {"/assets/app.js", "/assets/app.js"},
        {"/youtube-player", "/youtube-player.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        {"/logs/robot/2026-03-01", "/index.html"},
        {"/dashboards/abc", "/index.html"},
        {"/.well-known/assetlinks.json", "/.well-known/assetlinks.json"},
        {"/a b.txt", "/a b.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto found = table.find(c.path);
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(found->key, c.key);
        // Keys start with a slash and `file_text` adds its own, so the first character is dropped.
        EXPECT_EQ(text(found->bytes), file_text(std::string(c.key).substr(1)));
    }
    // `find` takes the path as it stands, while `find_request` has to undo the percent escapes
    // before it looks up the key.
    auto spaced = table.find_request("/a%20b.txt");
    ASSERT_TRUE(spaced.has_value());
    EXPECT_EQ(spaced->key, "/a b.txt");
}

TEST(AssetTable, FailsWhenNothingAnswersOrAStreamIsDamaged) {
    // Without an index page, a path that is no file has nothing to fall back on.
    static const unsigned char blob[] = {0x8f, 0x00, 0x80, 0x68, 0x69, 0x03, 0xff, 0xff};  // "hi", then junk
    // The numbers are offset, stored length and decoded length: the first entry takes bytes 0 to 5
    // and yields the 2 bytes of "hi", the second takes the last 2 bytes and claims 10.
    static const AssetEntry entries[] = {{"/hi.txt", 0, 6, 2}, {"/junk.txt", 6, 2, 10}};
    static const AssetTableData data{blob, entries, {}};
    AssetTable table(data);
    auto hi = table.find("/hi.txt");
    ASSERT_TRUE(hi.has_value()) << hi.error();
    EXPECT_EQ(text(hi->bytes), "hi");
    EXPECT_EQ(table.find("/missing").error(), "asset not found: missing");
    EXPECT_EQ(table.find("/junk.txt").error(), "asset /junk.txt is damaged");
}

TEST(PercentDecode, DecodesEscapesAndLeavesStrayPercentSigns) {
    EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
    EXPECT_EQ(percent_decode("100%"), "100%");
    // An escape needs two hex digits: "zz" are none and "%4" ends too early, so both stay as
    // written.
    EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

}  // namespace
}  // namespace ombrix::context
