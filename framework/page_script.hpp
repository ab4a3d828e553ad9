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

// A script's test, before it touches anything of the host's, that it runs in a document of the app:
// the view's address may already name the app's page while an outside page still shows, on the way
// back from it. An outside page cannot pass it: a document's address is the browser's own, which no
// page can change.
inline constexpr std::string_view kInAppDocument =
    "location.protocol === 'ombrix:' && location.host === 'localhost' && window.__OMBRIX__";

}  // namespace ombrix::framework
