#pragma once
// The scripts every page of the application receives before its own scripts.

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::framework {

// The command channel and the global interface `window.__OMBRIX__`, for one web view. `key` is the
// run's invoke key and `lines` the program's initialization lines, which run right after the channel
// is set up. `interfaces` are the plugins' global interface scripts: they run in order while the
// global object is still open to them, and the object is frozen right after them.
std::string page_script(std::string_view key, std::string_view label, std::string_view lines,
                        const std::vector<std::string>& interfaces);

}  // namespace ombrix::framework
