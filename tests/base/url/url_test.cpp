/*
 * Compares Url with recorded results of a reference parser and then pins down the details callers
 * rely on. The table is a JSON file with URL rows and form rows; a URL row is marked as a failure
 * or holds the expected href and components. Each test loads the table anew, so they share no
 * state. The later tests use fixed inputs for absent against empty parts, error texts, malformed
 * UTF-8 and the is_http_url filter.
 */
#include "base/url/url.hpp"

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrix {
namespace {

// The folder comes from the build as a string literal macro, which is joined to the file name at
// compile time. If the file can't be read, the JSON parser throws on the empty input and the test
// fails there.
nlohmann::json load_table() {
    std::ifstream in(OMBRIX_TEST_DIR "/url/url_table.json");
    return nlohmann::json::parse(in);
}

// dump() writes the input as a JSON string, so control characters and spaces at its ends can be
// seen in a failure report. The base is looked up only after contains, because operator[] on a
// const object requires the key to exist.
std::string trace_of(const nlohmann::json& row) {
    std::string text = "input: " + row["input"].dump();
    if (row.contains("base")) text += " base: " + row["base"].dump();
    return text;
}

// Every row of the table holds how a browser-grade reference parser read the input; ours must agree on
// failure or on the whole URL and each component.
TEST(Url, ReadsEveryTableRowLikeTheReferenceParser) {
    auto table = load_table();
    // Indexing a non-const JSON object with an unknown key inserts null, whose size is 0. Without
    // this check a renamed or empty list would make the loop run zero times and the test pass.
    ASSERT_GT(table["urls"].size(), 0u);
    for (const auto& row : table["urls"]) {
        SCOPED_TRACE(trace_of(row));
        auto input = row["input"].get<std::string>();
        auto url = row.contains("base") ? Url::parse(input, row["base"].get<std::string>()) : Url::parse(input);
        // Rows without a "failure" key count as expected to parse.
        if (row.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
            continue;
        }
        // Records the failure and moves on to the next row, so one run lists every disagreement;
        // the continue also keeps the checks below from dereferencing an empty result.
        if (!url) {
            ADD_FAILURE() << "failed: " << url.error();
            continue;
        }
        EXPECT_EQ(url->href(), row["href"]);
        // scheme() leaves out the colon that the table's protocol holds, so "http" is compared as
        // "http:".
        EXPECT_EQ(url->scheme() + ":", row["protocol"]);
        EXPECT_EQ(url->username(), row["username"]);
        EXPECT_EQ(url->password(), row["password"]);
        EXPECT_EQ(url->host().value_or(""), row["hostname"]);
        EXPECT_EQ(url->port() ? std::to_string(*url->port()) : "", row["port"]);
        EXPECT_EQ(url->path(), row["pathname"]);
        // The reference gives an empty query and an absent one the same text; href tells them apart.
        auto query = url->query().value_or("");
        EXPECT_EQ(query.empty() ? "" : "?" + query, row["search"]);
        auto fragment = url->fragment().value_or("");
        EXPECT_EQ(fragment.empty() ? "" : "#" + fragment, row["hash"]);
        EXPECT_EQ(url->origin(), row["origin"]);
    }
}

// What the parser writes must read back as the same URL, or links handed on in text would change.
TEST(Url, ReadsItsOwnOutputBackUnchanged) {
    auto table = load_table();
    for (const auto& row : table["urls"]) {
        if (row.value("failure", false)) continue;
        SCOPED_TRACE(trace_of(row));
        auto href = row["href"].get<std::string>();
        auto again = Url::parse(href);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->href(), href);
    }
}

TEST(Url, SplitsFormEncodedTextLikeTheReferenceParser) {
    auto table = load_table();
    ASSERT_GT(table["forms"].size(), 0u);
    for (const auto& row : table["forms"]) {
        SCOPED_TRACE(row["input"].dump());
        std::vector<std::pair<std::string, std::string>> expected;
        // The pairs stay in a vector, so order and repeated names are compared too, which a map
        // would lose.
        for (const auto& pair : row["pairs"]) expected.emplace_back(pair[0], pair[1]);
        EXPECT_EQ(parse_form_urlencoded(row["input"].get<std::string>()), expected);
    }
}

TEST(Url, ReadsHostPathAndQueryOfADeepLink) {
    auto url = Url::parse("ombrix://logs/2024/run?x=1");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme(), "ombrix");
    EXPECT_EQ(url->host(), "logs");
    EXPECT_EQ(url->path(), "/2024/run");
    EXPECT_EQ(url->query(), "x=1");
    EXPECT_EQ(url->fragment(), std::nullopt);
}

TEST(Url, TellsAnAbsentHostFromAnEmptyOne) {
    EXPECT_EQ(Url::parse("ombrix:logs")->host(), std::nullopt);
    EXPECT_EQ(Url::parse("ombrix:///logs")->host(), "");
    EXPECT_EQ(Url::parse("file:///tmp/x")->host(), "");
}

TEST(Url, TellsAnAbsentQueryFromAnEmptyOne) {
    EXPECT_EQ(Url::parse("http://h/p")->query(), std::nullopt);
    EXPECT_EQ(Url::parse("http://h/p?")->query(), "");
    EXPECT_EQ(Url::parse("http://h/p#")->fragment(), "");
}

TEST(Url, NamesWhyAnInputFailed) {
    const std::pair<const char*, const char*> cases[] = {
        {"relative/path", "relative URL without a base"},
        {"http://h:65536/", "invalid port number"},
        {"http://h:8a/", "invalid port number"},
        {"http://user@/", "empty host"},
        {"http:///", "empty host"},
        {"http://1.2.3.256/", "invalid IPv4 address"},
        {"http://[1::2::3]/", "invalid IPv6 address"},
        {"http://xn--a/", "invalid international domain name"},
        {"http://exa<mple/", "invalid domain character"},
        {"ombrix://ho st/", "invalid domain character"},
    };
    for (auto [input, text] : cases) {
        SCOPED_TRACE(input);
        auto url = Url::parse(input);
        ASSERT_FALSE(url.has_value());
        EXPECT_EQ(url.error(), text);
    }
}

TEST(Url, ReplacesMalformedUtf8WithTheReplacementCharacter) {
    // The literal is split after \xFF because a following b would be read as another hex digit of
    // the escape. E2 82 is one cut-off sequence, so it gives a single U+FFFD, written %EF%BF%BD.
    // In a host the same kind of damage is a failure, as the next check shows.
    auto url = Url::parse("http://h/a\xFF" "b?\xC3#\xE2\x82");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->href(), "http://h/a%EF%BF%BDb?%EF%BF%BD#%EF%BF%BD");
    EXPECT_FALSE(Url::parse("http://\xFF.com/").has_value());
    EXPECT_EQ(parse_form_urlencoded("k=\xC3"), (std::vector<std::pair<std::string, std::string>>{
                                                     {"k", "\xEF\xBF\xBD"}}));
}

TEST(Url, FailsToResolveAgainstAnUnparsableBase) {
    EXPECT_FALSE(Url::parse("x", "not a url").has_value());
}

TEST(IsHttpUrl, AcceptsOnlyHttpAndHttpsUrlsWithAHost) {
    // Spaces and control characters around the URL are dropped, the scheme's case doesn't matter,
    // and "http:example.com" passes because the slashes may be left out for http. Windows paths
    // must be refused although their drive letter and colon look like a scheme.
    const std::pair<const char*, bool> cases[] = {
        {"http://example.com/log.wpilog", true},
        {"https://example.com", true},
        {"HTTPS://EXAMPLE.COM/a", true},
        {"  https://example.com/a \n", true},
        {"\x01https://example.com/a", true},
        {"http://127.0.0.1:8080/x", true},
        {"http://[::1]/x", true},
        {"http:example.com", true},
        {"ftp://example.com/log", false},
        {"file:///home/me/log.wpilog", false},
        {"ws://example.com/", false},
        {"example.com/log.wpilog", false},
        {"/home/me/log.wpilog", false},
        {"log.wpilog", false},
        {"C:\\Users\\me\\log.wpilog", false},
        {"c:/logs/x.wpilog", false},
        {"ombrix://logs/x", false},
        {"http://", false},
        {"https://exa mple.com/", false},
        {"", false},
    };
    for (auto [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(is_http_url(text), expected);
    }
}

}  // namespace
}  // namespace ombrix
