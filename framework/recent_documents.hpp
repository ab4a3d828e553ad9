#pragma once
// The desktop's recent-documents list, kept by GTK's recent manager.

#include <string>

namespace ombrix::framework {

// Adds the file's URI to the default recent manager, listed beside `app_name` (the program's name as
// the list shows it); main thread only. A relative path is taken from the working folder. The list is
// written out by GTK shortly after, from the main loop.
void add_recent_document(const std::string& app_name, const std::string& path);

}  // namespace ombrix::framework
