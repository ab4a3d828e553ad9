#include "framework/recent_documents.hpp"

#include <gtk/gtk.h>

#include "base/main_thread.hpp"

namespace ombrix::framework {

void add_recent_document(const std::string& app_name, const std::string& path) {
    assert_main_thread();
    if (path.empty()) return;  // names no file, so there is nothing to add
    GFile* file = g_file_new_for_path(path.c_str());
    gchar* uri = g_file_get_uri(file);
    g_object_unref(file);

    gboolean uncertain = FALSE;
    gchar* content_type = g_content_type_guess(path.c_str(), nullptr, 0, &uncertain);
    gchar* mime = content_type ? g_content_type_get_mime_type(content_type) : nullptr;
    const gchar* program = g_get_prgname();
    std::string exec = std::string(program ? program : app_name.c_str()) + " %u";

    GtkRecentData data{};
    data.display_name = nullptr;
    data.description = nullptr;
    data.mime_type = mime ? mime : const_cast<gchar*>("application/octet-stream");
    data.app_name = const_cast<gchar*>(app_name.c_str());
    data.app_exec = exec.data();
    data.groups = nullptr;
    data.is_private = FALSE;
    // Nothing is reported back to the page, so a refusal by the manager is simply dropped.
    (void)gtk_recent_manager_add_full(gtk_recent_manager_get_default(), uri, &data);

    g_free(mime);
    g_free(content_type);
    g_free(uri);
}

}  // namespace ombrix::framework
