#pragma once
// The desktop's recent-documents list, kept by GTK's recent manager.

#include <string>

#include "src/lib/shell.hpp"

namespace ombrix::framework {

class GtkRecentDocuments final : public files::RecentDocuments {
public:
    // `app_name` is the program's name as the list shows it beside each entry.
    explicit GtkRecentDocuments(std::string app_name) : m_app_name(std::move(app_name)) {}

    // Adds the file's URI to the default recent manager, on the main thread. A relative path is taken
    // from the working folder. The list is written out by GTK shortly after, from the main loop.
    void add(const std::string& path) override;

private:
    std::string m_app_name;
};

}  // namespace ombrix::framework
