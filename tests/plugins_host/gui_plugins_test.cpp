// Dialogs, the clipboard and window geometry on real GTK windows and web views under Xvfb. Each test
// builds its own application; dialogs are found among the toplevels and answered as a user would.

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "../framework/gui.hpp"
#include "tests/support/temp_folder.hpp"
#include "framework/native.hpp"
#include "framework/plugins/host/host_plugins.hpp"
#include "framework/plugins/page_interfaces/page_interfaces.hpp"
#include "framework/plugins/persisted_scope/persisted_scope.hpp"

namespace ombrix::plugins {
namespace {

using framework::App;
using framework::Window;
using nlohmann::json;
using testing::ScopedEnv;
using testing::TempFolder;

// These tests run page scripts that call the dialog, clipboard and window-state plugins, then
// check what GTK shows, what the script gets back and what the plugins leave on disk. The
// fixture's start() builds plugins and application, open() needs that application and waits for
// the page, and start_js() returns at once so the test can answer a dialog before finish()
// collects the result. Both state files live in the fixture's temporary folder, so stop() followed
// by start() acts as a second run of the program.
framework::ResolvedCapability capability() {
    framework::ResolvedCapability c;
    framework::ResolvedEntry entry;
    // Each window label in these tests is either `main` or starts with `w-`; a label outside both
    // patterns would not be covered by this entry.
    entry.windows = {*framework::LabelPattern::create("main"), *framework::LabelPattern::create("w-*")};
    for (const char* key : {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
                            "plugin:clipboard-manager|write_text", "plugin:window-state|save_window_state",
                            "plugin:fs|stat"})
        c.allowed[key] = {entry};
    // The folder itself and everything below it need separate entries. The tests' `picked` and
    // `exports` folders lie outside both, so a path there becomes allowed only through a dialog.
    c.global_scopes["fs"] = framework::Scope{{{{"path", "$DOCUMENT/Ombrix"}}, {{"path", "$DOCUMENT/Ombrix/**"}}}, {}};
    return c;
}

// Maps every label to the key `main`, so windows with different labels share one saved geometry:
// what `w-geometry` saves is what `w-next` later opens with. `main` itself is left out of the
// automatic restore.
window_state::Config window_state_config() {
    window_state::Config config;
    config.skip_initial_restore = {"main"};
    config.map_label = [](std::string_view) { return std::string("main"); };
    return config;
}

class PluginWindows : public ::testing::Test {
protected:
    PluginWindows() : m_documents("XDG_DOCUMENTS_DIR", (m_root / "Documents").string()) {
        // The last argument 0 keeps a value that the environment already sets, so a run can
        // override this one and the next.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
        // The file chooser keeps its settings; without a session bus they stay in memory.
        setenv("GSETTINGS_BACKEND", "memory", 0);
        std::filesystem::create_directories(m_root / "Documents/Ombrix");
    }
    // Covers tests that an ASSERT ended early. After a test's own stop() it does nothing, since
    // both pointers are already empty.
    ~PluginWindows() override { stop(); }

    std::filesystem::path state_file() const { return m_root / ".window-state.json"; }
    std::filesystem::path grants_file() const { return m_root / "persisted-scope.json"; }

    // Returns void because ASSERT_TRUE leaves the function without a value. It can be called again
    // after stop() and then finds the files of the earlier run.
    void start() {
        // The fixture keeps the plugins as well as handing them to the builder, so a test can
        // question the file scope or restore a window directly, without going through a page.
        m_plugins = HostPlugins::create({.launch = {{"ombrix"}, "/"},
                                         .window_state = window_state_config(),
                                         .persisted_scope_file = grants_file(),
                                         .window_state_file = state_file()});
        framework::AppBuilder builder;
        builder.info({"Plugins Test", "1.0.0", "studio.ombrix.plugins-test"})
            .assets(framework::folder_assets(OMBRIX_TEST_DIR "/pages"))
            .website_data(std::nullopt)
            .capability(capability())
            .plugin(m_plugins->window_state())
            .plugin(m_plugins->fs())
            .plugin(m_plugins->persisted_scope())
            .plugin(m_plugins->dialog())
            .plugin(m_plugins->clipboard_manager());
        for (const auto& interface : page_interfaces::global_interfaces()) builder.page_interface(std::string(interface.script));
        auto app = builder.build();
        ASSERT_TRUE(app) << app.error();
        m_app = std::move(*app);
    }

    // Destroys the application and its windows, as the end of the program does.
    void stop() {
        // The application goes first, while the fixture still holds the plugins that follow its
        // windows. The state file is complete once this returns, which the geometry test relies
        // on.
        m_app.reset();
        m_plugins.reset();
    }

    // Returns null when the window can't be created, which callers must check. A page that fails
    // to load is recorded as a failure, but the window is still returned. The size of 640 by 480
    // matters: the geometry tests recognise an unrestored window by it.
    std::shared_ptr<Window> open(const std::string& label, bool visible = true) {
        framework::WindowConfig config;
        config.label = label;
        config.title = "test " + label;
        config.width = 640;
        config.height = 480;
        config.visible = visible;
        auto window = m_app->create_window(config);
        EXPECT_TRUE(window) << window.error();
        if (!window) return nullptr;
        // Any answer other than true, such as one from a page still loading, leads to another
        // poll. Scripts sent before the global exists would fail on it.
        bool ready = gui::wait_until([&] { return gui::js(**window, "return document.readyState === 'complete' && !!window.__OMBRIX__;") == true; });
        EXPECT_TRUE(ready) << "the page of " << label << " did not load";
        return *window;
    }

    // Starts a script in the page; its result lands in the returned slot when it finishes.
    std::shared_ptr<std::optional<Result<json>>> start_js(Window& window, const std::string& body) {
        // The callback shares ownership of the slot, so a result that arrives after the test
        // stopped waiting still has somewhere to go. An empty optional means the script is
        // running; a filled one holds either its value or its error.
        auto slot = std::make_shared<std::optional<Result<json>>>();
        window.run_js(body, [slot](Result<json> result) { *slot = std::move(result); });
        return slot;
    }

    // Turns a timeout or a script error into text, so the caller's EXPECT_EQ fails with the reason
    // printed. The three stars pass through the shared pointer, the optional and the Result in
    // turn.
    json finish(const std::shared_ptr<std::optional<Result<json>>>& slot) {
        if (!gui::wait_until([&] { return slot->has_value(); })) return "the script did not finish";
        if (!**slot) return "the script failed: " + (*slot)->error();
        return ***slot;
    }

    // The visible toplevel of this type, once one shows.
    static GtkWidget* wait_for_dialog(GType type) {
        // Stays null if no matching dialog shows in time, so callers assert on it. If several
        // match, the last one listed wins; the tests keep one dialog open at a time.
        GtkWidget* found = nullptr;
        gui::wait_until([&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item; item = item->next)
                if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) && gtk_widget_get_visible(GTK_WIDGET(item->data)))
                    found = GTK_WIDGET(item->data);
            // Frees the list only; the windows in it belong to GTK.
            g_list_free(toplevels);
            return found != nullptr;
        });
        return found;
    }

    // A file chooser ignores an accept that comes before it has read its folder, as a user's click
    // would be; this clicks again until the call is answered.
    static void accept_file_chooser(GtkWidget* dialog, const std::shared_ptr<std::optional<Result<json>>>& result) {
        g_object_ref(dialog);  // kept readable after the accepted response destroys it
        // At most 50 clicks with up to 200 ms after each, so about ten seconds before giving up.
        // An answer or a vanished dialog ends the loop early, and finish() then reports what
        // happened.
        for (int attempt = 0; attempt < 50 && !result->has_value() && gtk_widget_get_visible(dialog); ++attempt) {
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
            gui::wait_until([&] { return result->has_value() || !gtk_widget_get_visible(dialog); }, std::chrono::milliseconds(200));
        }
        g_object_unref(dialog);
    }

    static std::string button_label(GtkWidget* dialog, int response) {
        // GTK returns null when the dialog has no button for this response. That becomes an empty
        // label, which the alert test uses to show that there is no cancel button.
        GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
        return button ? gtk_button_get_label(GTK_BUTTON(button)) : "";
    }

    static std::string property_text(GtkWidget* widget, const char* name) {
        // g_object_get hands out a copy of a string property, which has to be freed here. A null
        // property reads as empty text.
        gchar* value = nullptr;
        g_object_get(widget, name, &value, nullptr);
        std::string text = value ? value : "";
        g_free(value);
        return text;
    }

    // Must stay the first member: m_documents is initialised from its path, and reverse
    // destruction keeps the folder until the plugins that write into it are gone.
    TempFolder m_root;
    ScopedEnv m_documents;
    std::shared_ptr<HostPlugins> m_plugins;
    std::unique_ptr<App> m_app;
};

TEST_F(PluginWindows, MessageShowsAModalDialogOverTheCallerAndAnswersWhetherItWasAccepted) {
    start();
    auto window = open("w-message");
    ASSERT_TRUE(window);
    struct Case {
        int response;
        bool answer;
    };
    // GTK sends the delete event when a dialog is closed through its window frame, which has to
    // count as declining, just like the cancel button.
    for (auto [response, answer] : {Case{GTK_RESPONSE_OK, true}, Case{GTK_RESPONSE_CANCEL, false}, Case{GTK_RESPONSE_DELETE_EVENT, false}}) {
        SCOPED_TRACE(response);
        // Has to be started without waiting: the script is suspended until the dialog is answered,
        // and the code that answers it comes further down.
        auto result = start_js(*window, R"(return await window.__OMBRIX__.dialog.confirm('Delete the log?',
            {title: 'Logs', kind: 'warning', okLabel: 'Delete', cancelLabel: 'Keep'});)");
        GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(property_text(dialog, "text"), "Delete the log?");
        EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), std::string("Logs"));
        // Being transient for the calling window ties the dialog to that window, and modality
        // blocks input to the application's other windows while it shows.
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window->native().window));
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
        EXPECT_EQ(button_label(dialog, GTK_RESPONSE_OK), "Delete");
        EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Keep");
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        EXPECT_EQ(finish(result), answer);
    }

    // The script catches the rejection and returns it as its value, so the exact error text can be
    // compared. If the call were accepted, the script would return nothing and the comparison
    // would fail.
    auto refused = gui::js(*window, R"(try { await window.__OMBRIX__.core.invoke('plugin:dialog|message', {kind: 'loud', message: 'x'}); }
                                        catch (e) { return e; })");
    EXPECT_EQ(refused, "invalid args `kind` for command `plugin:dialog|message`: unknown variant `loud`, expected one of "
                       "`info`, `warning`, `error`");
}

TEST_F(PluginWindows, AlertAndConfirmOfThePageAreNativeAndConfirmReturnsTheChoiceAsABoolean) {
    start();
    auto window = open("w-confirm");
    ASSERT_TRUE(window);
    for (auto [response, answer] : {std::pair{GTK_RESPONSE_OK, true}, std::pair{GTK_RESPONSE_CANCEL, false}}) {
        // Unlike the plugin's confirm, the page's own one has no await: the script stands still
        // inside the call until the dialog is answered.
        auto result = start_js(*window, "const chosen = confirm('Discard changes?'); return chosen;");
        GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
        ASSERT_TRUE(dialog);
        EXPECT_EQ(property_text(dialog, "text"), "Discard changes?");
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window->native().window));
        EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "Cancel");
        gtk_dialog_response(GTK_DIALOG(dialog), response);
        EXPECT_EQ(finish(result), answer);
    }

    auto result = start_js(*window, "alert('Saved'); return 'after the alert';");
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_MESSAGE_DIALOG);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(property_text(dialog, "text"), "Saved");
    EXPECT_EQ(button_label(dialog, GTK_RESPONSE_CANCEL), "");
    // The page waits for the dialog.
    gui::wait_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(result->has_value());
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    EXPECT_EQ(finish(result), "after the alert");
}

TEST_F(PluginWindows, OpenAnswersTheChosenFileAndGrantsItToTheFileScopeForThisAndLaterRuns) {
    std::filesystem::create_directories(m_root / "picked");
    // The six bytes written here are the size that the stat call reports further down.
    testing::write_text(m_root / "picked/a.wpilog", "WPILOG");
    testing::write_text(m_root / "picked/b.wpilog", "WPILOG");
    auto chosen = (m_root / "picked/a.wpilog").string();
    auto sibling = (m_root / "picked/b.wpilog").string();
    start();
    auto window = open("w-open");
    ASSERT_TRUE(window);
    // Without this check, the allowed answer after the dialog would not prove that the choice
    // granted anything.
    ASSERT_FALSE(m_plugins->fs_scope()->allows(chosen));

    // Dumping the path as JSON quotes and escapes it, which makes it a valid JavaScript string
    // literal whatever characters the temporary folder contains.
    auto result = start_js(*window, "return await window.__OMBRIX__.dialog.open({title: 'Open a log', defaultPath: " +
                                        json((m_root / "picked").string()).dump() +
                                        ", filters: [{name: 'Logs', extensions: ['wpilog']}]});");
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), std::string("Open a log"));
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window->native().window));
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), chosen.c_str());
    // The chooser selects once it has read the folder.
    EXPECT_TRUE(gui::wait_until([&] {
        gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool selected = name && chosen == name;
        g_free(name);
        return selected;
    }));
    // One response is enough here, because the wait above has already seen the file selected; the
    // save test has no such sign and clicks repeatedly.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    EXPECT_EQ(finish(result), chosen);

    EXPECT_TRUE(m_plugins->fs_scope()->allows(chosen));
    // The grant covers the chosen file alone. Its neighbour in the same folder stays refused, so
    // choosing a file does not open its folder.
    EXPECT_FALSE(m_plugins->fs_scope()->allows(sibling));
    // Goes through the page's command, which shows that the grant reaches real calls and not just
    // the scope object asked above.
    auto stat = gui::js(*window, "return (await window.__OMBRIX__.core.invoke('plugin:fs|stat', {path: " + json(chosen).dump() + "})).size;");
    EXPECT_EQ(stat, 6);
    // Reads the file that a later run would start from. It holds exactly the one grant, without
    // the folders that the capability allows anyway.
    auto kept = persisted_scope::load(grants_file());
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, (std::vector<fs::Grant>{{chosen, fs::Grant::Kind::File}}));

    // Cancelling is an ordinary answer of null, not an error, so a page can tell it apart from a
    // failed call.
    auto cancelled = start_js(*window, "return await window.__OMBRIX__.dialog.open();");
    dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_TRUE(dialog);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    EXPECT_EQ(finish(cancelled), nullptr);
}

TEST_F(PluginWindows, SaveStartsAtTheDefaultPathAndGrantsTheChosenPath) {
    std::filesystem::create_directories(m_root / "exports");
    // The file does not exist yet. The dialog has to split this path into the folder to show and
    // the name to suggest, `live.wpilog`.
    auto target = (m_root / "exports/live.wpilog").string();
    start();
    auto window = open("w-save");
    ASSERT_TRUE(window);
    auto result = start_js(*window, "return await window.__OMBRIX__.dialog.save({defaultPath: " + json(target).dump() + "});");
    GtkWidget* dialog = wait_for_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SAVE);
    EXPECT_EQ(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog)), std::string("live.wpilog"));
    accept_file_chooser(dialog, result);
    EXPECT_EQ(finish(result), target);
    EXPECT_TRUE(m_plugins->fs_scope()->allows(target));
    // Saving grants a single path too: another name in the same folder remains refused.
    EXPECT_FALSE(m_plugins->fs_scope()->allows((m_root / "exports/other.wpilog").string()));
}

TEST_F(PluginWindows, WriteTextPutsTheTextOnTheClipboard) {
    start();
    auto window = open("w-clipboard");
    ASSERT_TRUE(window);
    EXPECT_EQ(gui::js(*window, "return await window.__OMBRIX__.clipboardManager.writeText('team 1234 ✓');"), nullptr);
    // Runs the main loop until the clipboard answers and returns a new string, or null if there is
    // no text. The check mark in the text shows that characters beyond ASCII survive the trip.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    ASSERT_TRUE(text);
    EXPECT_EQ(std::string(text), "team 1234 ✓");
    g_free(text);

    auto refused = gui::js(*window, "try { await window.__OMBRIX__.core.invoke('plugin:clipboard-manager|write_text', {}); } catch (e) { return e; }");
    EXPECT_EQ(refused, "invalid args `text` for command `plugin:clipboard-manager|write_text`: command "
                       "plugin:clipboard-manager|write_text missing required key text");
}

// Waits until GTK reports the window at this size and place.
bool settled(Window& window, int width, int height, int x, int y) {
    // Size and position must match in the same poll, since a resize and a move can take effect at
    // different moments. Returns false if they never do.
    return gui::wait_until([&] {
        int w = 0, h = 0, left = 0, top = 0;
        gtk_window_get_size(GTK_WINDOW(window.native().window), &w, &h);
        gtk_window_get_position(GTK_WINDOW(window.native().window), &left, &top);
        return w == width && h == height && left == x && top == y;
    });
}

// Broken JSON gives a discarded value instead of an exception, so is_object() can report it with
// the file's text.
json read_state(const std::filesystem::path& file) { return json::parse(testing::read_text(file), nullptr, false); }

// Each way of saving gets a geometry of its own, so a value read back shows which save wrote it:
// 700 by 500 on request, 720 by 510 at 140,100 on close, and 200,150 when the application ends.
TEST_F(PluginWindows, WindowGeometryIsSavedUnderTheMappedKeyAndRestoredByTheNextApplication) {
    start();
    auto window = open("w-geometry");
    ASSERT_TRUE(window);
    gtk_window_resize(GTK_WINDOW(window->native().window), 700, 500);
    gtk_window_move(GTK_WINDOW(window->native().window), 120, 90);
    ASSERT_TRUE(settled(*window, 700, 500, 120, 90));
    // Let the configure events of the move reach the plugin.
    gui::wait_until([] { return false; }, std::chrono::milliseconds(200));

    // Saved when the page asks.
    EXPECT_EQ(gui::js(*window, "return await window.__OMBRIX__.windowState.saveWindowState(7);"), nullptr);
    auto saved = read_state(state_file());
    EXPECT_EQ(saved["main"]["width"], 700);
    EXPECT_EQ(saved["main"]["height"], 500);

    // Saved when the window closes.
    gtk_window_resize(GTK_WINDOW(window->native().window), 720, 510);
    gtk_window_move(GTK_WINDOW(window->native().window), 140, 100);
    ASSERT_TRUE(settled(*window, 720, 510, 140, 100));
    gui::wait_until([] { return false; }, std::chrono::milliseconds(200));
    window->close();
    ASSERT_TRUE(gui::wait_until([&] { return !window->is_open(); }));
    saved = read_state(state_file());
    ASSERT_TRUE(saved.is_object()) << testing::read_text(state_file());
    // A single entry means that the window's own label, `w-geometry`, was not written beside the
    // mapped key.
    EXPECT_EQ(saved.size(), 1u) << saved.dump();
    EXPECT_EQ(saved["main"]["width"], 720);
    EXPECT_EQ(saved["main"]["height"], 510);
    EXPECT_EQ(saved["main"]["x"], 140);
    EXPECT_EQ(saved["main"]["y"], 100);
    EXPECT_EQ(saved["main"]["maximized"], false);
    stop();

    // A new application restores other windows by itself; `main` is left for the program to restore.
    start();
    auto restored = open("w-next");
    ASSERT_TRUE(restored);
    // open() asked for 640 by 480, so this size and place can only come from the file.
    EXPECT_TRUE(settled(*restored, 720, 510, 140, 100));
    auto main = open("main");
    ASSERT_TRUE(main);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(main->native().window), &width, &height);
    // The configured size is still in place, because the label is listed in skip_initial_restore;
    // the explicit restore below then applies the saved one.
    EXPECT_EQ(std::pair(width, height), std::pair(640, 480));
    ASSERT_TRUE(m_plugins->restore_state(*main, window_state::kSize | window_state::kPosition));
    EXPECT_TRUE(settled(*main, 720, 510, 140, 100));

    // Saved when the application ends with the window still open.
    main->close();
    ASSERT_TRUE(gui::wait_until([&] { return !main->is_open(); }));
    gtk_window_move(GTK_WINDOW(restored->native().window), 200, 150);
    ASSERT_TRUE(settled(*restored, 720, 510, 200, 150));
    gui::wait_until([] { return false; }, std::chrono::milliseconds(200));
    stop();
    saved = read_state(state_file());
    EXPECT_EQ(saved["main"]["x"], 200);
    EXPECT_EQ(saved["main"]["y"], 150);
}

TEST_F(PluginWindows, AHiddenWindowThatNeverShowedLeavesTheSavedStateAlone) {
    // The stored width of 900 differs from the 640 that open() asks for, so a save of the hidden
    // window would show.
    testing::write_text(state_file(), R"({"main":{"width":900,"height":600,"x":10,"y":20,"maximized":false,"visible":true}})");
    start();
    auto window = open("w-hidden", false);
    ASSERT_TRUE(window);
    window->close();
    ASSERT_TRUE(gui::wait_until([&] { return !window->is_open(); }));
    // Ending the application before reading covers the save at the end as well as the one on
    // close.
    stop();
    EXPECT_EQ(read_state(state_file())["main"]["width"], 900);
}

}  // namespace
}  // namespace ombrix::plugins
