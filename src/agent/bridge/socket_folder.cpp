#include "src/agent/bridge/socket_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace ombrix::agent::bridge {

namespace {

// The folder must be a real folder of ours that nobody else can enter.
Status check_private(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return fail(fmt::format("{}: {}", path, last_os_text()));
    if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} is not a folder", path));
    if (info.st_uid != ::geteuid()) return fail(fmt::format("{} belongs to another user", path));
    if ((info.st_mode & 077) != 0) return fail(fmt::format("{} is open to other users", path));
    return {};
}

}  // namespace

Result<std::string> private_socket_folder() {
    // The environment may be stripped (an MCP server started by a coding agent), so the folder is
    // derived from the user ID; a test may name its own folder.
    if (const char* own = std::getenv("OMBRIX_RUNTIME_DIR"); own && *own) {
        TRY_STATUS(check_private(own));
        return std::string(own);
    }
    std::string run_user = fmt::format("/run/user/{}", ::geteuid());
    if (check_private(run_user)) return run_user;
    std::string tmp = fmt::format("/tmp/studio.ombrix-{}", ::geteuid());
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) return fail(fmt::format("{}: {}", tmp, last_os_text()));
    TRY_STATUS(check_private(tmp));
    return tmp;
}

}  // namespace ombrix::agent::bridge
