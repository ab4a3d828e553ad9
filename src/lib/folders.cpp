#include "src/lib/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>


#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::files {

namespace {

constexpr std::string_view kInvalidUtf8Path = "JSON error: path contains invalid UTF-8 characters";

struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, CloseDir>;

// Opens the listing of a folder; ENOENT from an empty path is answered without asking the system.
Result<DirPtr> open_listing(const std::string& path) {
    TRY_STATUS(refuse_nul(path));
    if (path.empty()) return fail(os_text(ENOENT));
    DirPtr dir(::opendir(path.c_str()));
    if (!dir) return fail(last_os_text());
    return dir;
}

// Calls on_entry with each entry's name, in the system's order, until the listing ends. A failure to
// read the next entry ends the listing there: the entries before it still count.
template <class F>
void for_each_entry(DIR* dir, F&& on_entry) {
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) return;
        std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        on_entry(name, entry->d_type);
    }
}

bool is_folder_following_links(const std::string& path) {
    struct stat info {};
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

Result<std::vector<std::string>> subfolders(const PathArgs& args) {
    auto dir = TRY(open_listing(args.path));
    std::vector<std::string> names;
    for_each_entry(dir.get(), [&](std::string_view name, unsigned char type) {
        // The kind comes from the listing record itself; only a file system that leaves it unknown
        // costs a query, which does not follow links either.
        if (type == DT_UNKNOWN) {
            struct stat info {};
            std::string entry(name);
            if (::fstatat(::dirfd(dir.get()), entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return;
            type = S_ISDIR(info.st_mode) ? DT_DIR : DT_REG;
        }
        if (type == DT_DIR && !utf8::find_error(name)) names.emplace_back(name);
    });
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::vector<std::string>> folder_files(const PathArgs& args) {
    if (!is_folder_following_links(args.path)) return std::vector<std::string>{args.path};
    auto dir = TRY(open_listing(args.path));
    std::vector<std::string> paths;
    bool all_utf8 = true;
    for_each_entry(dir.get(), [&](std::string_view name, unsigned char) {
        struct stat info {};
        std::string entry(name);
        // Only regular files: the page reads what is listed, and a FIFO or a device can't be read.
        if (::fstatat(::dirfd(dir.get()), entry.c_str(), &info, 0) != 0 || !S_ISREG(info.st_mode)) return;
        all_utf8 = all_utf8 && !utf8::find_error(name);
        paths.push_back(join_path(args.path, name));
    });
    if (!all_utf8) return fail(std::string(kInvalidUtf8Path));
    // Every element starts with the same argument, so sorting the paths orders them by name.
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace ombrix::files
