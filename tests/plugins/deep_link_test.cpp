/*
 * Checks how launch arguments turn into a link, how schemes are read from the plugin configuration
 * and how the desktop entry text is built. A DeepLinks object is made with its schemes; start
 * takes the arguments of the first launch and on_second_instance those of a later one, and both
 * feed what current returns.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/plugins/deep_link/deep_link.hpp"

namespace ombrix::plugins::deep_link {
namespace {

TEST(DeepLinks, TakesALinkOnlyWhenItIsTheSingleArgumentAndOfARegisteredScheme) {
    DeepLinks links({"ombrix"});
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> link;
    } cases[] = {
        {{"ombrix", "ombrix://logs/2024/run?x=1"}, "ombrix://logs/2024/run?x=1"},
        {{"ombrix", "OMBRIX://open?url=https%3A%2F%2Fa.b%2Fc"}, "ombrix://open?url=https%3A%2F%2Fa.b%2Fc"},
        {{"ombrix", "ombrix://logs/x", "--extra"}, std::nullopt},
        {{"ombrix"}, std::nullopt},
        {{"ombrix", "https://example.com/open"}, std::nullopt},
        {{"ombrix", "run.wpilog"}, std::nullopt},
        {{"ombrix", "ombrixx://logs"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nlohmann::json(c.args).dump());
        EXPECT_EQ(links.link_in(c.args), c.link);
    }
}

TEST(DeepLinks, TheLinkOfTheLatestLaunchIsCurrentAndAnnouncedAsAOneElementArray) {
    DeepLinks links({"ombrix"});
    EXPECT_EQ(links.current(), std::nullopt);
    links.start({"ombrix", "ombrix://sign-in?code=1"});
    EXPECT_EQ(links.current(), std::vector<std::string>{"ombrix://sign-in?code=1"});

    // A launch without a link gives no payload and leaves the earlier link current.
    EXPECT_EQ(links.on_second_instance({"ombrix", "run.wpilog"}), std::nullopt);
    EXPECT_EQ(links.current(), std::vector<std::string>{"ombrix://sign-in?code=1"});
    auto payload = links.on_second_instance({"ombrix", "ombrix://runs/7"});
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->dump(), R"(["ombrix://runs/7"])");
    EXPECT_EQ(links.current(), std::vector<std::string>{"ombrix://runs/7"});
}

TEST(DeepLinks, ReadsTheDesktopSchemesFromThePluginConfiguration) {
    auto packaged = nlohmann::json::parse(R"({"desktop":{"schemes":["ombrix"]},
        "mobile":[{"appLink":false,"scheme":["ombrix"]},{"host":"example.com"}]})");
    EXPECT_EQ(schemes_from_config(packaged), std::vector<std::string>{"ombrix"});
    // A configuration without a desktop section means no schemes, which is a valid result. A
    // section of the wrong shape fails instead, down to a single list element that isn't a string.
    EXPECT_EQ(schemes_from_config(nlohmann::json::object()), std::vector<std::string>{});
    for (auto text : {R"([])", R"({"desktop":[]})", R"({"desktop":{"schemes":"ombrix"}})", R"({"desktop":{"schemes":[1]}})"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(schemes_from_config(nlohmann::json::parse(text)));
    }
}

TEST(DeepLinks, TheDesktopEntryRegistersEverySchemeAndQuotesTheProgram) {
    // The quotes keep the space in the path from splitting it, and the dollar sign needs a
    // backslash inside them. The field code %u stays outside the quotes.
    auto entry = desktop_entry("/opt/my apps/ombrix$1", {"ombrix", "other"});
    EXPECT_NE(entry.find("\nExec=\"/opt/my apps/ombrix\\$1\" %u\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/ombrix;x-scheme-handler/other;\n"), std::string::npos) << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
}

}  // namespace
}  // namespace ombrix::plugins::deep_link
