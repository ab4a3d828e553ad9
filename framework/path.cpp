/*
 * Maps base directories to folders on the running system and does text-level path operations for
 * pages. A number is first checked and turned into a directory value, which one switch then
 * resolves through GLib's user directories, the program's own folder functions, the environment or
 * the running executable. Patterns that start with a variable look it up in a fixed table and go
 * through the same switch, so a variable and its directory value give the same folder. The
 * remaining functions work on path text and don't check that a path exists; only resolving starts
 * from the process's current directory.
 */
#include "framework/path.hpp"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/folders/folders.hpp"

namespace ombrix::framework {

namespace {

namespace fs = std::filesystem;

// GLib returns null for a directory the user has not configured, which becomes the failure. The
// string belongs to GLib, so it is copied into the path and not freed.
Result<fs::path> special(GUserDirectory which) {
    const char* dir = g_get_user_special_dir(which);
    if (!dir) return fail("unknown path");
    return fs::path(dir);
}

Result<fs::path> executable_folder() {
    std::error_code error;
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return fail("unknown path");
    return exe.parent_path();
}

// The names view string literals, which live as long as the program; path_variables() hands out
// these same views.
struct Variable {
    std::string_view name;
    BaseDirectory directory;
};

// $LOG is the older name of the application's log folder.
constexpr Variable kVariables[] = {
    {"$APPCACHE", BaseDirectory::AppCache}, {"$APPCONFIG", BaseDirectory::AppConfig},
    {"$APPDATA", BaseDirectory::AppData},   {"$APPLOCALDATA", BaseDirectory::AppLocalData},
    {"$APPLOG", BaseDirectory::AppLog},     {"$AUDIO", BaseDirectory::Audio},
    {"$CACHE", BaseDirectory::Cache},       {"$CONFIG", BaseDirectory::Config},
    {"$DATA", BaseDirectory::Data},         {"$DESKTOP", BaseDirectory::Desktop},
    {"$DOCUMENT", BaseDirectory::Document}, {"$DOWNLOAD", BaseDirectory::Download},
    {"$EXE", BaseDirectory::Executable},    {"$FONT", BaseDirectory::Font},
    {"$HOME", BaseDirectory::Home},         {"$LOCALDATA", BaseDirectory::LocalData},
    {"$LOG", BaseDirectory::AppLog},        {"$PICTURE", BaseDirectory::Picture},
    {"$PUBLIC", BaseDirectory::Public},     {"$RESOURCE", BaseDirectory::Resource},
    {"$RUNTIME", BaseDirectory::Runtime},   {"$TEMP", BaseDirectory::Temp},
    {"$TEMPLATE", BaseDirectory::Template}, {"$VIDEO", BaseDirectory::Video},
};

}  // namespace

std::optional<BaseDirectory> base_directory_from_number(long long number) {
    // Checked before the cast, so no value outside the enumerators gets through: 1 to 23 pass, 0
    // and 24 do not. Template has to stay the last enumerator for this bound to hold.
    if (number < 1 || number > static_cast<long long>(BaseDirectory::Template)) return std::nullopt;
    return static_cast<BaseDirectory>(number);
}

Result<fs::path> base_directory(BaseDirectory directory, std::string_view identifier) {
    // The base folders come from the program's own folder rules, so both always agree.
    fs::path id{std::string(identifier)};
    // Drops the last component of an application folder to get the base it sits in, as
    // /home/a/.cache/app gives /home/a/.cache. A failure passes through unchanged.
    auto parent = [](Result<fs::path> app_folder) -> Result<fs::path> {
        if (!app_folder) return app_folder;
        return app_folder->parent_path();
    };
    switch (directory) {
    case BaseDirectory::Audio: return special(G_USER_DIRECTORY_MUSIC);
    case BaseDirectory::Cache: return parent(folders::cache_folder());
    case BaseDirectory::Config: return parent(folders::config_folder());
    case BaseDirectory::Data:
    case BaseDirectory::LocalData: return parent(folders::data_folder());
    case BaseDirectory::Document: return folders::documents_folder();
    case BaseDirectory::Download: return special(G_USER_DIRECTORY_DOWNLOAD);
    case BaseDirectory::Picture: return special(G_USER_DIRECTORY_PICTURES);
    case BaseDirectory::Public: return special(G_USER_DIRECTORY_PUBLIC_SHARE);
    case BaseDirectory::Video: return special(G_USER_DIRECTORY_VIDEOS);
    case BaseDirectory::Resource: return executable_folder();
    case BaseDirectory::Temp: return folders::temporary_folder();
    case BaseDirectory::AppConfig: return TRY(parent(folders::config_folder())) / id;
    case BaseDirectory::AppData:
    case BaseDirectory::AppLocalData: return TRY(parent(folders::data_folder())) / id;
    case BaseDirectory::AppCache: return TRY(parent(folders::cache_folder())) / id;
    case BaseDirectory::AppLog: return TRY(parent(folders::data_folder())) / id / "logs";
    case BaseDirectory::Desktop: return special(G_USER_DIRECTORY_DESKTOP);
    case BaseDirectory::Executable: {
        // An unset, empty or relative value is ignored and ~/.local/bin is used instead.
        if (const char* bin = std::getenv("XDG_BIN_HOME"); bin && *bin == '/') return fs::path(bin);
        return TRY(folders::home_folder()) / ".local" / "bin";
    }
    case BaseDirectory::Font: return TRY(parent(folders::data_folder())) / "fonts";
    case BaseDirectory::Home: return folders::home_folder();
    case BaseDirectory::Runtime: {
        // Unlike the executable folder there is no fallback here: an unset, empty or relative
        // value fails.
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') return fs::path(runtime);
        return fail("unknown path");
    }
    case BaseDirectory::Template: return special(G_USER_DIRECTORY_TEMPLATES);
    }
    // Every enumerator returns above, so only a value outside the enumeration arrives here.
    return fail("unknown path");
}

const std::vector<std::string_view>& path_variables() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> out;
        for (auto& v : kVariables) out.push_back(v.name);
        return out;
    }();
    return names;
}

Result<std::string> resolve_path_variables(std::string_view pattern, std::string_view identifier) {
    if (!pattern.starts_with('$')) return std::string(pattern);
    auto end = pattern.find('/');
    // The name is everything up to the first slash, or the whole pattern without one. It must
    // match in full: "$DOCUMENTS/x" does not match $DOCUMENT.
    auto name = pattern.substr(0, end);
    for (auto& v : kVariables)
        if (v.name == name) {
            auto folder = TRY(base_directory(v.directory, identifier));
            return folder.string() + std::string(end == std::string_view::npos ? "" : pattern.substr(end));
        }
    return fail(fmt::format("unknown path variable {}", name));
}

std::string normalize_path(std::string_view path) {
    if (path.empty()) return ".";
    auto normal = fs::path(std::string(path)).lexically_normal().string();
    // Normalizing "a/b/.." leaves "a/", which becomes "a" here; the size test keeps the root "/"
    // whole.
    if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return normal.empty() ? "." : normal;
}

// Joins as text, so an absolute component does not start over as it does in resolve_paths(): "a"
// and "/b" give "a//b", normalized to "a/b". Empty components are skipped, and no components at
// all give ".".
std::string join_paths(const std::vector<std::string>& paths) {
    std::string joined;
    for (auto& p : paths) {
        if (p.empty()) continue;
        if (!joined.empty() && !joined.ends_with('/')) joined += '/';
        joined += p;
    }
    return normalize_path(joined);
}

std::string resolve_paths(const std::vector<std::string>& paths) {
    std::error_code error;
    fs::path result = fs::current_path(error);
    for (auto& p : paths) result /= p;  // an absolute component starts over
    return normalize_path(result.string());
}

Result<std::string> dirname_of(std::string_view path) {
    auto parent = fs::path(std::string(path)).parent_path();
    // A bare name such as "file" has no parent and fails, while the root answers itself.
    if (parent.empty()) return fail("Couldn't get the parent directory");
    return parent.string();
}

Result<std::string> extname_of(std::string_view path) {
    auto ext = fs::path(std::string(path)).filename().extension().string();
    // An extension includes its dot, so "name." yields just "." and fails like a name without one.
    // A leading dot does not count either: ".bashrc" fails, and "a.tar.gz" gives "gz".
    if (ext.size() <= 1) return fail("Couldn't get the extension of the file");
    return ext.substr(1);
}

Result<std::string> basename_of(std::string_view path, std::optional<std::string_view> ext) {
    // Trailing slashes go first, because the filename of "/a/b/" would otherwise be empty. The
    // root keeps its slash and fails below.
    auto trimmed = std::string(path);
    while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
    auto name = fs::path(trimmed).filename().string();
    if (name.empty() || name == "/" || name == "..") return fail("Couldn't get the basename");
    if (ext && !ext->empty()) {
        std::string suffix = ext->starts_with('.') ? std::string(*ext) : "." + std::string(*ext);
        // The suffix is removed only when something remains: "b.txt" with "txt" or ".txt" gives
        // "b", but a file named ".txt" keeps its name.
        if (name.ends_with(suffix) && name.size() > suffix.size()) name.resize(name.size() - suffix.size());
    }
    return name;
}

}  // namespace ombrix::framework
