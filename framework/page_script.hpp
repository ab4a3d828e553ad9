#pragma once
// The scripts every page of the application receives before its own scripts.

#include <string>
#include <string_view>

namespace ombrix::framework {

// The command channel and the global interface `window.__OMBRIX__`, for one web view. `key` is the
// run's invoke key and `lines` the program's initialization lines, which run right after the channel
// is set up.
std::string page_script(std::string_view key, std::string_view label, std::string_view lines);

}  // namespace ombrix::framework
