#include "base/folders/folders.hpp"

#include "base/folders/files.hpp"
#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::folders {

namespace fs = std::filesystem;

namespace {

// An environment variable that names an absolute path; anything else counts as unset.
std::optional<fs::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

Result<fs::path> base_folder(const char* variable, const char* below_home) {
    if (auto value = absolute_variable(variable)) return *value;
    return TRY(home_folder()) / below_home;
}

Result<fs::path> config_home() { return base_folder("XDG_CONFIG_HOME", ".config"); }

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a quoted absolute path or one that starts
// with $HOME, with backslash escapes inside the quotes.
std::optional<fs::path> documents_from_user_dirs(const fs::path& file, const fs::path& home) {
    auto content = read_file(file);
    std::istringstream in(content ? std::move(*content) : std::string());
    std::string line;
    constexpr std::string_view key = "XDG_DOCUMENTS_DIR=";
    std::optional<fs::path> found;
    while (std::getline(in, line)) {
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (!text.starts_with(key)) continue;
        text.remove_prefix(key.size());
        if (text.size() < 2 || text.front() != '"') continue;
        text.remove_prefix(1);
        std::string value;
        bool closed = false;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) value += text[++i];
            else if (text[i] == '"') {
                closed = true;
                break;
            } else value += text[i];
        }
        if (!closed) continue;
        if (value.starts_with("$HOME")) {
            std::string rest = value.substr(5);
            if (!rest.empty() && rest.front() != '/') continue;
            fs::path below = fs::path(rest).relative_path();
            found = below.empty() ? home : home / below;
        } else if (value.starts_with('/')) {
            found = fs::path(value);
        }
    }
    return found;
}

// The home folder of the user's account entry, whatever the environment says. A test names its own
// folder in OMBRIX_TEST_HOME instead, so that what it leaves there (the fixed runtime folder and the
// link in it) is never shared with the user's real processes or with other tests.
Result<fs::path> account_home() {
    if (auto test_home = absolute_variable(kTestHomeVariable)) return *test_home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return fs::path(result->pw_dir);
    return fail(std::string(kUnknownPath));
}

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

}  // namespace

Result<fs::path> home_folder() {
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return fs::path(home);
    return account_home();
}

Result<fs::path> config_folder() { return TRY(config_home()) / kIdentifier; }
Result<fs::path> data_folder() { return TRY(base_folder("XDG_DATA_HOME", ".local/share")) / kIdentifier; }
Result<fs::path> cache_folder() { return TRY(base_folder("XDG_CACHE_HOME", ".cache")) / kIdentifier; }

Result<fs::path> documents_folder() {
    if (auto value = absolute_variable("XDG_DOCUMENTS_DIR")) return *value;
    fs::path home = TRY(home_folder());
    if (auto config = config_home()) {
        if (auto documents = documents_from_user_dirs(*config / "user-dirs.dirs", home)) return *documents;
    }
    return home / "Documents";
}

fs::path temporary_folder() {
    if (auto value = absolute_variable("TMPDIR")) return *value;
    return fs::path("/tmp");
}

Status ensure_private_folder(const fs::path& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0) {
        // The umask may have taken bits away; the folder is ours, so set exactly what is wanted.
        if (::chmod(folder.c_str(), 0700) != 0) return fail(last_os_text());
    } else if (errno != EEXIST) {
        return fail(fmt::format("Couldn't create the folder {}: {}", utf8::shown(folder.native()), last_os_text()));
    }
    return check_private_folder(folder);
}

Status check_private_folder(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail(last_os_text());
    auto refuse = [&](std::string_view why) {
        return fail(fmt::format("The folder {} isn't private to this user: {}", utf8::shown(folder.native()), why));
    };
    if (S_ISLNK(info.st_mode)) return refuse("it is a link");
    if (!S_ISDIR(info.st_mode)) return refuse("it isn't a folder");
    if (info.st_uid != ::geteuid()) return refuse(fmt::format("it belongs to user {}", info.st_uid));
    if ((info.st_mode & 07777) != 0700)
        return refuse(fmt::format("its mode is {}, not 0700", mode_text(info.st_mode)));
    return {};
}

namespace {

// In the fixed runtime folder: a link to the folder where this user's processes meet when that is
// another one (XDG_RUNTIME_DIR), so that a process started without that variable finds it too.
// A real folder (not a link) of the current user that no one else may enter.
bool is_private(const fs::path& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

// A folder in which only the current user (or the system) can create or replace names.
Status closed_to_others(const fs::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return fail(fmt::format("Couldn't use the folder {}: {}", utf8::shown(folder.native()), last_os_text()));
    bool owner_ok = info.st_uid == ::geteuid() || info.st_uid == 0;
    bool group_ok = (info.st_mode & S_IWGRP) == 0 || info.st_gid == ::getegid();
    if (!S_ISDIR(info.st_mode) || !owner_ok || !group_ok || (info.st_mode & S_IWOTH) != 0)
        return fail(fmt::format("The folder {} isn't private to this user: others can write in it", utf8::shown(folder.native())));
    return {};
}

// Points the fixed folder's link at `target`, replacing what it held in one step.
void set_meeting_pointer(const fs::path& pointer, const fs::path& target) {
    fs::path temporary = pointer.string() + fmt::format(".{}", ::getpid());
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return;
    if (::rename(temporary.c_str(), pointer.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

Result<fs::path> fixed_runtime_folder() {
    fs::path system_folder = fmt::format("/run/user/{}", ::geteuid());
    if (!absolute_variable(kTestHomeVariable) && is_private(system_folder)) return system_folder;
    fs::path home = TRY(account_home());
    TRY_STATUS(closed_to_others(home));
    fs::path cache = home / ".cache";
    if (::mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("Couldn't create the folder {}: {}", utf8::shown(cache.native()), last_os_text()));
    TRY_STATUS(closed_to_others(cache));
    fs::path folder = cache / fmt::format("{}-runtime", kIdentifier);
    TRY_STATUS(ensure_private_folder(folder));
    return folder;
}

Result<fs::path> runtime_folder() {
    if (const char* value = std::getenv("OMBRIX_RUNTIME_DIR"); value && value[0] != '\0') {
        fs::path folder(value);
        if (!folder.is_absolute()) return fail(fmt::format("OMBRIX_RUNTIME_DIR must be an absolute path: {}", utf8::shown(value)));
        TRY_STATUS(ensure_private_folder(folder));
        return folder;
    }
    fs::path fixed = TRY(fixed_runtime_folder());
    fs::path pointer = fixed / kMeetingPointer;
    // Where this user's processes already meet, while that folder stays private.
    std::error_code no_link;
    fs::path met = fs::read_symlink(pointer, no_link);
    if (!no_link && met.is_absolute() && is_private(met)) return met;
    auto session = absolute_variable("XDG_RUNTIME_DIR");
    if (session && *session != fixed && is_private(*session)) {
        set_meeting_pointer(pointer, *session);
        return *session;
    }
    // A link to a folder that is gone (or no longer private) leads nowhere.
    if (!no_link) ::unlink(pointer.c_str());
    return fixed;
}

}  // namespace ombrix::folders
