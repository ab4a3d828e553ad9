// The clipboard-manager plugin on the GTK clipboard. Pages may only write text.

#include <nlohmann/json.hpp>

#include "base/main_thread.hpp"
#include "framework/native.hpp"
#include "framework/plugins/clipboard/clipboard.hpp"
#include "framework/plugins/host/host_plugins.hpp"

namespace ombrix::plugins {

framework::Plugin HostPlugins::clipboard_manager() {
    framework::Plugin plugin;
    plugin.key = "clipboard-manager";
    plugin.commands["write_text"] = [](framework::PluginCall& c) {
        assert_main_thread();
        auto args = clipboard::read_write_text_args(c.call.json() ? *c.call.json() : nlohmann::json(), c.call.name());
        if (!args) return (void)c.call.answer_error(args.error());
        GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        gtk_clipboard_set_text(board, args->text.data(), gint(args->text.size()));
        // Lets a clipboard manager keep the text after this program ends.
        gtk_clipboard_set_can_store(board, nullptr, 0);
        c.call.answer_json(nullptr);
    };
    return plugin;
}

}  // namespace ombrix::plugins
