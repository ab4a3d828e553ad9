#include "src/app/sign_in/sign_in.hpp"

#include "base/url/url.hpp"
#include "framework/plugins/http/url_scope.hpp"
#include "framework/plugins/opener/opener.hpp"
#include "src/common/handover/handover.hpp"
#include "src/common/handover/shell_services.hpp"

namespace ombrix::app::sign_in {

using common::handover::required_state;
using common::handover::ShellServices;

Navigation sign_in_navigation(std::string_view text) {
    auto url = Url::parse(text);
    if (!url || url->scheme() != "https" || !url->host()) return Navigation::Allow;
    const std::string& host = *url->host();
    if (host == kAppleSignInHost) return Navigation::OpenExternally;
    if (host == kGoogleAccountsHost && url->path() == kGoogleAuthPath) return Navigation::OpenExternally;
    return Navigation::Allow;
}

bool on_sign_in_navigation(framework::Window& window, const std::string& url) {
    if (sign_in_navigation(url) == Navigation::Allow) return true;
    const auto& services = required_state<ShellServices>(window.app().states(), "ShellServices");
    // The opener hands the URL to the desktop by argument list, never through a shell. Only https URLs
    // reach this point, so that is all the scope admits.
    static const auto scope = plugins::http::UrlScope::from_patterns({"https://*:*"}, {});
    if (scope) (void)plugins::opener::open_url(url, {&*scope}, services.launcher);
    return false;
}

framework::Plugin sign_in_plugin() {
    framework::Plugin plugin;
    plugin.key = std::string(kSignInPluginKey);
    plugin.on_navigation = on_sign_in_navigation;
    return plugin;
}

}  // namespace ombrix::app::sign_in
