/*
 * Names a window's agent socket, creates its socket file and later removes it. The path made from
 * a random ID goes to create_agent_socket, which binds, narrows the file's mode, records the
 * file's identity and only then listens. The returned AgentSocket carries that device and inode
 * pair, which remove_agent_socket_file compares before it deletes. Failures come back as results
 * with the system's text, except a failing random source, which aborts the program.
 */
#include "src/agent/window/socket.hpp"

#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/folders/folders.hpp"
#include "base/os_error.hpp"

namespace ombrix::agent::window {

namespace fs = std::filesystem;

// Two digits a byte keep leading zeros, so the length is fixed: 0a ff 00 3c gives 0aff003c.
std::string format_window_id(const std::array<std::uint8_t, 4>& bytes) {
    return fmt::format("{:02x}{:02x}{:02x}{:02x}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

std::string generate_window_id() {
    std::array<std::uint8_t, 4> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        // getrandom may return fewer bytes than asked, so the next round asks for the rest: after
        // 3 of 4, one byte at offset 3.
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            const std::string text = last_os_text();
            std::fprintf(stderr, "failed to generate a window ID: %s\n", text.c_str());
            std::abort();
        }
        filled += static_cast<std::size_t>(got);
    }
    return format_window_id(bytes);
}

fs::path agent_socket_path(const fs::path& folder, std::string_view id) {
    return folder / fmt::format("{}{}", kAgentSocketPrefix, id);
}

Result<fs::path> agent_socket_path(std::string_view id) {
    auto folder = TRY(folders::runtime_folder());
    return agent_socket_path(folder, id);
}

namespace {

Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string& text = path.native();
    // The terminating zero must fit too: with the 108 bytes of Linux, a path of 107 bytes passes
    // and one of 108 fails.
    if (text.size() >= sizeof address.sun_path) return fail(os_text(ENAMETOOLONG));
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// A socket file that nobody listens on any more (its server crashed or was killed) refuses
// connections; one that still has a server accepts them.
bool is_stale_socket(const fs::path& path, const sockaddr_un& address) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link, an ordinary file or another user's socket
    // is not taken for a stale one.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) return false;
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    return ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
           errno == ECONNREFUSED;
}

}  // namespace

Result<AgentSocket> create_agent_socket(const fs::path& path) {
    const sockaddr_un address = TRY(socket_address(path));
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(last_os_text());
    auto bind_once = [&] { return ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address); };
    if (bind_once() != 0) {
        int error = errno;
        // bind is tried once more after the stale file is gone; if that fails too, its own error
        // replaces EADDRINUSE.
        if (error == EADDRINUSE && is_stale_socket(path, address) && ::unlink(path.c_str()) == 0) {
            error = bind_once() == 0 ? 0 : errno;
        }
        if (error != 0) return fail(os_text(error));
    }
    AgentSocket socket{std::move(fd), path};
    // The folder already admits only its owner; the file's own mode says the same. No client can
    // connect before listen(), so there is no moment at which the wider default mode matters.
    struct stat info {};
    if (::chmod(path.c_str(), 0600) != 0 || ::lstat(path.c_str(), &info) != 0) {
        const std::string text = last_os_text();
        ::unlink(path.c_str());
        return fail(text);
    }
    socket.device = info.st_dev;
    socket.inode = info.st_ino;
    if (::listen(socket.fd.get(), SOMAXCONN) != 0) {
        // The text is taken before the clean-up, whose system calls may change errno.
        const std::string text = last_os_text();
        remove_agent_socket_file(socket);
        return fail(text);
    }
    return socket;
}

void remove_agent_socket_file(const AgentSocket& socket) {
    struct stat info {};
    if (::lstat(socket.path.c_str(), &info) != 0) return;
    if (info.st_dev == socket.device && info.st_ino == socket.inode) ::unlink(socket.path.c_str());
}

}  // namespace ombrix::agent::window
