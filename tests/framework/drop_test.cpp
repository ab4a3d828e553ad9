// Files dropped on a window: a real drag through the X server (XDND) from a drag source in another
// window, with the pointer driven through the XTEST extension, so the drop passes through GDK, GTK and
// the web view as a user's drop does.

#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gui.hpp"
#include "tests/support/temp_folder.hpp"

// The X headers define macros (None, Bool, Status) that clash with names above; they come last.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace gui;
using ombrix::framework::WindowConfig;

namespace {

// A small toplevel window whose whole area is a drag source offering `uris` as text/uri-list.
class DragSource {
public:
    DragSource(std::vector<std::string> uris, int x, int y) : m_uris(std::move(uris)) {
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(m_window), 120, 120);
        gtk_window_move(GTK_WINDOW(m_window), x, y);
        m_area = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(m_window), m_area);
        GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
        gtk_drag_source_set(m_area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
        g_signal_connect(m_area, "drag-data-get", G_CALLBACK(on_data_get), this);
        g_signal_connect_swapped(m_area, "drag-end", G_CALLBACK(+[](DragSource* self) { self->m_ended = true; }), this);
        gtk_widget_show_all(m_window);
    }
    ~DragSource() { gtk_widget_destroy(m_window); }
    GtkWidget* area() const { return m_area; }
    // True once a drag from this source is over, dropped or not.
    bool ended() const { return m_ended; }

private:
    static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
        auto& uris = static_cast<DragSource*>(self)->m_uris;
        std::vector<gchar*> list;
        for (auto& uri : uris) list.push_back(const_cast<gchar*>(uri.c_str()));
        list.push_back(nullptr);
        gtk_selection_data_set_uris(data, list.data());
    }
    std::vector<std::string> m_uris;
    bool m_ended = false;
    GtkWidget* m_window;
    GtkWidget* m_area;
};

// The centre of a mapped widget in root coordinates.
std::optional<std::pair<int, int>> centre_of(GtkWidget* widget) {
    GdkWindow* window = gtk_widget_get_window(widget);
    if (!window || !gtk_widget_get_mapped(widget)) return std::nullopt;
    int x = 0, y = 0;
    gdk_window_get_origin(window, &x, &y);
    GtkAllocation allocation;
    gtk_widget_get_allocation(widget, &allocation);
    if (!gtk_widget_get_has_window(widget)) x += allocation.x, y += allocation.y;
    return std::pair{x + allocation.width / 2, y + allocation.height / 2};
}

// The content of the toplevel window with this title: a window's web view.
GtkWidget* content_of_window_titled(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* at = toplevels; at; at = at->next)
        if (const char* t = gtk_window_get_title(GTK_WINDOW(at->data)); t && title == t)
            found = gtk_bin_get_child(GTK_BIN(at->data));
    g_list_free(toplevels);
    return found;
}

// Moves the real pointer of the X server and lets the main loop see every step.
class Pointer {
public:
    Pointer() : m_display(gdk_x11_display_get_xdisplay(gdk_display_get_default())) {}
    void move(int x, int y) {
        XTestFakeMotionEvent(m_display, -1, x, y, CurrentTime);
        XFlush(m_display);
        settle();
    }
    // Glides in small steps, as a hand would, so GTK sees the drag start and every widget on the way.
    void glide(std::pair<int, int> from, std::pair<int, int> to) {
        for (int step = 1; step <= 20; ++step)
            move(from.first + (to.first - from.first) * step / 20, from.second + (to.second - from.second) * step / 20);
    }
    void button(bool down) {
        XTestFakeButtonEvent(m_display, 1, down, CurrentTime);
        XFlush(m_display);
        settle();
    }

private:
    static void settle() {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
        wait_until([&] { return std::chrono::steady_clock::now() > until; });
    }
    Display* m_display;
};

}  // namespace

class FileDrop : public ::testing::Test {
protected:
    void SetUp() override {
        app();  // opens the display
        if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) GTEST_SKIP() << "a drag through XDND needs an X display";
        int event, error, major, minor;
        ASSERT_TRUE(XTestQueryExtension(gdk_x11_display_get_xdisplay(gdk_display_get_default()), &event, &error, &major,
                                        &minor));
        WindowConfig config;
        config.label = "w-drop";
        config.title = "drop target";
        config.width = 400;
        config.height = 300;
        config.x = 400;
        config.y = 100;
        config.visible = true;
        auto created = app().create_window(config);
        ASSERT_TRUE(created) << created.error();
        window = *created;
        ASSERT_TRUE(gui_test::wait_for_page(*window));
        js(*window, "window.drops = [];"
                    "await window.__OMBRIX__.event.listen('ombrix://drag-drop', (e) => window.drops.push(e.payload));"
                    "return true;");
        view = content_of_window_titled("drop target");
        ASSERT_TRUE(view);
        record().drops.clear();
    }
    void TearDown() override { close_window(window); }

    // Drags `uris` from a source window to the middle of the target window and releases the button
    // there, after hovering for a moment; answers once the drag is over.
    void drag_and_drop(const std::vector<std::string>& uris) {
        DragSource source(uris, 20, 100);
        std::optional<std::pair<int, int>> from, to;
        ASSERT_TRUE(wait_until([&] { return (from = centre_of(source.area())) && (to = centre_of(view)); }));
        Pointer pointer;
        pointer.move(from->first, from->second);
        pointer.button(true);
        pointer.glide(*from, *to);
        pointer.move(to->first + 5, to->second + 5);
        pointer.move(to->first, to->second);
        // Hovering over the window with the files is no drop yet.
        EXPECT_TRUE(record().drops.empty()) << "a drop was reported before the button was released";
        pointer.button(false);
        ASSERT_TRUE(wait_until([&] { return source.ended(); })) << "the drag did not end";
    }

    std::shared_ptr<ombrix::framework::Window> window;
    GtkWidget* view = nullptr;
};

TEST_F(FileDrop, DroppedFilesReachThePageAndTheWindowEventHandlerOnlyWhenReleased) {
    ombrix::testing::TempFolder temp;
    const auto& folder = temp.path();
    // Names that a URI must escape: a space, a non-ASCII letter, a percent sign and a hash.
    std::vector<std::string> paths = {(folder / "run 1.wpilog").string(), (folder / "Arm é%20#2.hoot").string()};
    std::vector<std::string> uris;
    for (auto& path : paths) {
        std::ofstream(path) << "log";
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        uris.emplace_back(uri);
        g_free(uri);
    }

    drag_and_drop(uris);

    ASSERT_TRUE(wait_until([&] { return !record().drops.empty(); })) << "the window event handler saw no drop";
    ASSERT_EQ(record().drops.size(), 1u);
    EXPECT_EQ(record().drops[0].label, "w-drop");
    EXPECT_EQ(record().drops[0].paths, paths);
    // The drop lands in the middle of the window's 400 x 300 page, in physical pixels.
    int scale = gtk_widget_get_scale_factor(view);
    EXPECT_NEAR(record().drops[0].x, 200.0 * scale, 2.0 * scale);
    EXPECT_NEAR(record().drops[0].y, 150.0 * scale, 2.0 * scale);

    nlohmann::json page;
    ASSERT_TRUE(wait_until([&] { return (page = js(*window, "return window.drops;")).size() == 1; }))
        << "the page received no drop event";
    EXPECT_EQ(page[0]["paths"], nlohmann::json(paths));
    EXPECT_EQ(page[0]["position"]["x"], record().drops[0].x);
    EXPECT_EQ(page[0]["position"]["y"], record().drops[0].y);
    // One drop is reported once: nothing more arrives after it.
    EXPECT_FALSE(wait_until([&] { return record().drops.size() > 1; }, std::chrono::milliseconds(700)));
    EXPECT_EQ(js(*window, "return window.drops.length;"), 1);
}

TEST_F(FileDrop, AddressesThatAreNoLocalFilesDropNothing) {
    drag_and_drop({"https://example.invalid/run.wpilog"});
    // Not at once and not a moment later either.
    EXPECT_FALSE(wait_until([&] { return !record().drops.empty(); }, std::chrono::milliseconds(700)));
    EXPECT_EQ(js(*window, "return window.drops;"), nlohmann::json::array());
}
