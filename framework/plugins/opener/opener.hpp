#pragma once
// The `opener` plugin's logic: URLs and folders handed to the desktop's default handler. The handler
// is started by argument list, in a session of its own, and never through a shell, so no character of
// a URL or path can turn into a command.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/plugins/http/url_scope.hpp"

namespace ombrix::plugins::opener {

// The program that opens a URL or a file with the desktop's default handler.
inline constexpr std::string_view kDefaultLauncher = "xdg-open";

// The text for a URL that none of the scopes admits.
std::string not_allowed_text(std::string_view url);

// open_url: the URL must parse and be admitted by one of the scopes (the command's and the plugin's
// global one); it is then handed to the launcher as the single argument.
Status open_url(std::string_view url, const std::vector<const http::UrlScope*>& scopes,
                std::string_view launcher = kDefaultLauncher);

// reveal_item_in_dir: shows the folder that holds each path (the first path's folder when they share
// it). The paths must exist; a path holding a NUL is refused.
Status reveal_item_in_dir(const std::vector<std::string>& paths, std::string_view launcher = kDefaultLauncher);

}  // namespace ombrix::plugins::opener
