// The dialog plugin on GTK: message, open and save dialogs modal to the calling window. A command
// shows its dialog and returns at once; the dialog's response answers the call, so the main loop keeps
// running while the dialog is up. The web views' own alert and confirm are shown as the same native
// message dialogs through WebKit's script-dialog signal, which keeps confirm synchronous for the page
// and gives it the real choice as its boolean.

#include <nlohmann/json.hpp>

#include "base/main_thread.hpp"
#include "framework/native.hpp"
#include "framework/plugins/dialog/dialog.hpp"
#include "framework/plugins/host/host_plugins.hpp"

namespace ombrix::plugins {

namespace {

using framework::CommandCall;
using framework::PluginCall;
using nlohmann::json;

// What a file dialog answers with once the user has chosen.
struct PendingFile {
    CommandCall call;
    dialog::FileArgs args;
    bool save = false;
    std::weak_ptr<HostPlugins> plugins;
};

GtkWindow* parent_of(framework::Window& window) {
    GtkWidget* widget = window.native().window;
    return widget ? GTK_WINDOW(widget) : nullptr;
}

const json& payload_of(const CommandCall& call) {
    static const json none;
    return call.json() ? *call.json() : none;
}

GtkMessageType message_type(dialog::MessageKind kind) {
    switch (kind) {
        case dialog::MessageKind::Warning: return GTK_MESSAGE_WARNING;
        case dialog::MessageKind::Error: return GTK_MESSAGE_ERROR;
        case dialog::MessageKind::Info: break;
    }
    return GTK_MESSAGE_INFO;
}

constexpr const char* kCallKey = "ombrix-dialog-call";

// Holds `value` on the dialog until it is destroyed; a call still held then was never answered and
// is rejected by its own destruction.
template <class T>
T* keep_on(GtkWidget* widget, T* value) {
    g_object_set_data_full(G_OBJECT(widget), kCallKey, value, [](gpointer p) { delete static_cast<T*>(p); });
    return value;
}

void on_message_response(GtkDialog* box, gint response, gpointer data) {
    static_cast<CommandCall*>(data)->answer_json(response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(box));
}

void show_message(PluginCall& c) {
    assert_main_thread();
    auto args = dialog::read_message_args(payload_of(c.call), c.call.name());
    if (!args) return (void)c.call.answer_error(args.error());
    GtkWidget* box = gtk_message_dialog_new(parent_of(c.window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            message_type(args->kind), GTK_BUTTONS_NONE, "%s", args->message.c_str());
    if (args->title) gtk_window_set_title(GTK_WINDOW(box), args->title->c_str());
    if (args->buttons != dialog::Buttons::Ok)
        gtk_dialog_add_button(GTK_DIALOG(box), dialog::decline_label(*args).c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), dialog::accept_label(*args).c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    auto* call = keep_on(box, new CommandCall(std::move(c.call)));
    g_signal_connect(box, "response", G_CALLBACK(on_message_response), call);
    gtk_widget_show(box);
}

std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* list = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = list; item; item = item->next) {
        paths.emplace_back(static_cast<char*>(item->data));
        g_free(item->data);
    }
    g_slist_free(list);
    return paths;
}

void on_file_response(GtkDialog* box, gint response, gpointer) {
    // Taken off the dialog first: destroying the dialog would free it.
    std::unique_ptr<PendingFile> pending(static_cast<PendingFile*>(g_object_steal_data(G_OBJECT(box), kCallKey)));
    std::vector<std::string> chosen;
    if (response == GTK_RESPONSE_ACCEPT) chosen = chosen_paths(GTK_FILE_CHOOSER(box));
    gtk_widget_destroy(GTK_WIDGET(box));
    if (!pending) return;

    // The page may use what the user chose through fs; persisted-scope keeps the grant for later runs.
    auto grants = pending->save ? std::vector<fs::Grant>{} : dialog::grants_for_open(pending->args, chosen);
    if (pending->save && !chosen.empty()) grants.push_back({chosen.front(), fs::Grant::Kind::File});
    if (auto plugins = pending->plugins.lock(); plugins && plugins->fs_scope()) {
        for (const auto& grant : grants) {
            if (auto granted = plugins->fs_scope()->grant(grant); !granted)
                return (void)pending->call.answer_error(granted.error());
        }
    }
    if (pending->save) pending->call.answer_json(chosen.empty() ? json() : json(chosen.front()));
    else pending->call.answer_json(dialog::open_answer(pending->args, chosen));
}

void add_filters(GtkFileChooser* chooser, const std::vector<dialog::Filter>& filters) {
    for (const auto& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension == "*" ? "*" : ("*." + extension).c_str());
        gtk_file_chooser_add_filter(chooser, gtk_filter);
    }
}

void show_file_dialog(PluginCall& c, bool save, std::weak_ptr<HostPlugins> plugins) {
    assert_main_thread();
    auto args = dialog::read_file_args(payload_of(c.call), c.call.name());
    if (!args) return (void)c.call.answer_error(args.error());
    auto action = save ? GTK_FILE_CHOOSER_ACTION_SAVE : args->directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = args->title ? args->title->c_str() : save ? "Save File" : args->directory ? "Open Folder" : "Open File";
    GtkWidget* box = gtk_file_chooser_dialog_new(title, parent_of(c.window), action, "_Cancel", GTK_RESPONSE_CANCEL,
                                                 save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(box), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(box), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_ACCEPT);
    auto* chooser = GTK_FILE_CHOOSER(box);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, !save && args->multiple);
    gtk_file_chooser_set_create_folders(chooser, args->can_create_directories);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, save);
    add_filters(chooser, args->filters);
    auto place = dialog::start_place(args->default_path);
    if (place.folder) gtk_file_chooser_set_current_folder(chooser, place.folder->c_str());
    if (place.name && save) gtk_file_chooser_set_current_name(chooser, place.name->c_str());
    else if (place.name && place.folder) gtk_file_chooser_select_filename(chooser, args->default_path->c_str());

    keep_on(box, new PendingFile{std::move(c.call), std::move(*args), save, std::move(plugins)});
    g_signal_connect(box, "response", G_CALLBACK(on_file_response), nullptr);
    gtk_widget_show(box);
}

// alert and confirm of a page; prompt and the before-unload question keep WebKit's own dialogs.
void on_script_response(GtkDialog* box, gint response, gpointer data) {
    auto* script = static_cast<WebKitScriptDialog*>(data);
    if (webkit_script_dialog_get_dialog_type(script) == WEBKIT_SCRIPT_DIALOG_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(script, response == GTK_RESPONSE_OK);
    gtk_widget_destroy(GTK_WIDGET(box));
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer) {
    auto type = webkit_script_dialog_get_dialog_type(script);
    if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* box = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                            GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_INFO,
                                            GTK_BUTTONS_NONE, "%s", webkit_script_dialog_get_message(script));
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) gtk_dialog_add_button(GTK_DIALOG(box), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "Ok", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    // The page waits until the dialog is closed, which happens when the box goes away for any reason;
    // a confirm closed without a choice answers false.
    webkit_script_dialog_ref(script);
    g_object_set_data_full(G_OBJECT(box), "ombrix-script-dialog", script, [](gpointer p) {
        auto* dialog = static_cast<WebKitScriptDialog*>(p);
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    });
    g_signal_connect(box, "response", G_CALLBACK(on_script_response), script);
    gtk_widget_show(box);
    return TRUE;
}

}  // namespace

framework::Plugin HostPlugins::dialog() {
    std::weak_ptr<HostPlugins> weak = weak_from_this();
    framework::Plugin plugin;
    plugin.key = "dialog";
    plugin.commands["message"] = [](PluginCall& c) { show_message(c); };
    plugin.commands["open"] = [weak](PluginCall& c) { show_file_dialog(c, false, weak); };
    plugin.commands["save"] = [weak](PluginCall& c) { show_file_dialog(c, true, weak); };
    plugin.on_window_created = [](framework::Window& window) {
        if (window.native().view) g_signal_connect(window.native().view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    };
    return plugin;
}

}  // namespace ombrix::plugins
