#pragma once
// The plugins' page side: the global interfaces that each attach under `window.__OMBRIX__`, and the
// opener plugin's page script. Every script runs only where the framework's global object exists,
// which is only in the app's own top frame, and reaches the host solely through
// `window.__OMBRIX__.core.invoke`. A page's alert and confirm need no script: the dialog plugin
// answers the web view's own script dialogs natively, which keeps confirm's answer a real boolean.

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::plugins::page_interfaces {

struct GlobalInterface {
    std::string_view plugin;    // the plugin key, for example "clipboard-manager"
    std::string_view property;  // the property under window.__OMBRIX__, for example "clipboardManager"
    std::string_view script;
};

// clipboard-manager, deep-link, dialog, fs, http, log, opener, updater and window-state, in this order. The
// `log` interface is there although no plugin of that key is registered, so its calls fail.
const std::vector<GlobalInterface>& global_interfaces();

// Opens external links that ask for a new window, or that are clicked with Ctrl or Shift, with the
// desktop's default handler.
std::string_view opener_page_script();

}  // namespace ombrix::plugins::page_interfaces
