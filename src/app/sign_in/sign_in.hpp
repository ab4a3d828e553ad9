#pragma once
// Outside sign-in pages are shown in the desktop's browser instead of the program's windows: the
// navigation hook of the program's own plugin `cloud-sign-in` cancels a navigation to them and hands
// the URL to the desktop's default handler.

#include <string>
#include <string_view>

#include "framework/app.hpp"

namespace ombrix::app::sign_in {

inline constexpr std::string_view kSignInPluginKey = "cloud-sign-in";
// The outside identity providers' sign-in hosts, and the one path of the second that is sent out.
inline constexpr std::string_view kAppleSignInHost = "appleid.apple.com";
inline constexpr std::string_view kGoogleAccountsHost = "accounts.google.com";
inline constexpr std::string_view kGoogleAuthPath = "/o/oauth2/v2/auth";

enum class Navigation { Allow, OpenExternally };

// The decision for a target URL; a text that does not parse is allowed, since it names no sign-in page.
Navigation sign_in_navigation(std::string_view url);

// The hook: true lets the navigation happen. A sign-in page is opened with the desktop's default
// handler (a failure to open is dropped) and the navigation cancelled.
bool on_sign_in_navigation(framework::Window& window, const std::string& url);

// The plugin with no commands, no state and no page script whose only hook is the one above.
framework::Plugin sign_in_plugin();

}  // namespace ombrix::app::sign_in
