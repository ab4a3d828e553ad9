#pragma once
// Listings of one local folder: the folders directly inside it, and the files directly inside it.

#include <string>
#include <vector>

#include "base/result.hpp"
#include "src/files/files.hpp"

namespace ombrix::files {

// The bare names of the folders directly inside `path`, sorted byte by byte. Links are left out
// wherever they lead, and so are names that are not UTF-8.
Result<std::vector<std::string>> subfolders(const PathArgs& args);

// The full paths of the files directly inside `path`, sorted; or `path` alone when it is no folder.
// Links to files are listed under their own names; links to folders and broken links are left out.
Result<std::vector<std::string>> folder_files(const PathArgs& args);

}  // namespace ombrix::files
