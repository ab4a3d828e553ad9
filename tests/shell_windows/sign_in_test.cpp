/*
 * Checks, by plain calls and without a window, which addresses the sign-in rule hands to the
 * external browser, and that the plugin brings a navigation hook but no commands, page script or
 * setup.
 */
#include <gtest/gtest.h>

#include "src/app/sign_in/sign_in.hpp"

namespace {

using namespace ombrix::app::sign_in;

TEST(SignInNavigation, SendsOnlyTheOutsideSignInPagesToTheBrowser) {
    struct Case {
        const char* url;
        Navigation decision;
    };
    // The Apple rows depend on the https scheme and the host, so port, path and fragment are free.
    // The Google rows also need the exact path: a query is fine, but a trailing slash or a capital
    // O gives Allow. A longer host such as appleid.apple.com.example.org doesn't match, and text
    // that is no URL is allowed too.
    const Case cases[] = {
        {"https://appleid.apple.com/auth/authorize?client_id=x&state=y", Navigation::OpenExternally},
        {"https://appleid.apple.com/", Navigation::OpenExternally},
        {"https://appleid.apple.com:8443/anything#frag", Navigation::OpenExternally},
        // The parser lower-cases an https host, so the letter case of the link does not matter.
        {"https://AppleID.Apple.com/x", Navigation::OpenExternally},
        {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x&redirect_uri=y", Navigation::OpenExternally},
        {"https://accounts.google.com/o/oauth2/v2/auth", Navigation::OpenExternally},
        {"https://accounts.google.com/o/oauth2/v2/auth/", Navigation::Allow},
        {"https://accounts.google.com/signin", Navigation::Allow},
        {"https://accounts.google.com/O/oauth2/v2/auth", Navigation::Allow},
        {"http://appleid.apple.com/auth", Navigation::Allow},
        {"http://accounts.google.com/o/oauth2/v2/auth", Navigation::Allow},
        {"https://apple.com/", Navigation::Allow},
        {"https://appleid.apple.com.example.org/", Navigation::Allow},
        {"https://example.org/o/oauth2/v2/auth", Navigation::Allow},
        {"ombrix://localhost/index.html", Navigation::Allow},
        {"about:blank", Navigation::Allow},
        {"not a url", Navigation::Allow},
    };
    for (const auto& c : cases) {
        // Adds the address to a failure message, since all rows share one expectation.
        SCOPED_TRACE(c.url);
        EXPECT_EQ(sign_in_navigation(c.url), c.decision);
    }
}

TEST(SignInNavigation, ThePluginHasOnlyTheNavigationHook) {
    auto plugin = sign_in_plugin();
    EXPECT_EQ(plugin.key, "cloud-sign-in");
    EXPECT_TRUE(plugin.commands.empty());
    EXPECT_TRUE(plugin.page_script.empty());
    EXPECT_FALSE(plugin.setup);
    EXPECT_TRUE(plugin.on_navigation);
}

}  // namespace
