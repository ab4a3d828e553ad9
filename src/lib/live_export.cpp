#include "src/lib/live_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/folders/folders.hpp"
#include "base/os_error.hpp"
#include "base/utf8/utf8.hpp"

namespace ombrix::files {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// The command's outcome of a save of `target`; the file is replaced whole or not at all, so a failed
// save leaves what was there as it was.
Status saved(const std::string& target, Status written) {
    if (!written) return fail(fmt::format("Couldn't save {}: {}", utf8::shown(target), written.error()));
    return {};
}

std::uint64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Creates the export folder owner-only. The temporary folder is shared with other users, so a folder
// of that name that is already there is used only when it is a real folder (no link) of ours that
// nobody else can enter.
Result<UniqueFd> open_export_folder(const std::string& folder) {
    TRY_STATUS(refuse_nul(folder));
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    if (error) return fail(os_text(error.value()));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(last_os_text());
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(last_os_text());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(last_os_text());
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) return fail(os_text(EEXIST));
    return fd;
}

}  // namespace

std::optional<std::string> last_name_component(std::string_view name) {
    // A drive prefix ("C:") holds no name of its own.
    if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        name.remove_prefix(2);
    }
    std::optional<std::string_view> last;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        std::string_view component = name.substr(start, end - start);
        if (!component.empty() && component != ".") last = component;
        start = end + 1;
    }
    if (!last || *last == "..") return std::nullopt;
    return std::string(*last);
}

Result<std::string> save_live_export(const RawRequest& request) { return save_live_export_at(request, now_ms()); }

Result<std::string> save_live_export_at(const RawRequest& request, std::uint64_t ms) {
    const auto* bytes = std::get_if<Bytes>(&request.body);
    if (!bytes) return fail("Expected the file's bytes");
    auto path = TRY(read_base64_header(request.headers, "path"));
    if (path) {
        if (path->empty() || (*path)[0] != '/') return fail("The path must be absolute");
        TRY_STATUS(saved(*path, replace_file(*path, *bytes, {})));
        return *path;
    }
    auto name = TRY(read_base64_header(request.headers, "name"));
    std::string file_name = "live.wpilog";
    if (name) file_name = last_name_component(*name).value_or(file_name);
    std::string folder = join_path(folders::temporary_folder().native(), fmt::format("ombrix-{}", ms));
    std::string target = join_path(folder, file_name);
    // The answer names the target as text: a temporary folder whose name isn't UTF-8 is refused before
    // anything is made in it.
    TRY(utf8::checked_path(target));
    UniqueFd dir = TRY(open_export_folder(folder));
    // In the folder that was checked, whatever its name leads to now; a link there is replaced itself.
    TRY_STATUS(saved(target, folders::replace_file_at(dir.get(), file_name, [&](int fd) { return write_all(fd, *bytes); },
                                                       {.links = Links::Replace,
                                                        .permissions = folders::Permissions::Exactly,
                                                        .mode = 0600})));
    return target;
}

}  // namespace ombrix::files
