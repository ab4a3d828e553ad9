// Another program on the same display: reads the clipboard's "image/png" contents and writes them to the
// file named by its argument. Exits 1 when the clipboard holds no PNG.
#include <gtk/gtk.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    gtk_init(&argc, &argv);
    GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(board, gdk_atom_intern_static_string("image/png"));
    if (!data) return 1;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(data, &length);
    FILE* out = std::fopen(argv[1], "wb");
    if (!out || length <= 0) return 1;
    std::fwrite(bytes, 1, std::size_t(length), out);
    std::fclose(out);
    gtk_selection_data_free(data);
    return 0;
}
