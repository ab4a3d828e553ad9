#pragma once
// Files that are not regular files, made in a test's own folder: a FIFO, a character device node and a
// Unix socket; and a reader that lets go of a writer that a FIFO holds, so that a test that finds the
// program waiting on a FIFO fails instead of hanging with it.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace ombrix::test_files {

inline bool make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// A character device node with the numbers of the null device, so that bytes that reach it by mistake
// go nowhere. Only root may make one: false otherwise, and the caller skips.
inline bool make_device_node(const std::string& path) {
    return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
}

// The name of a Unix socket, bound once; nothing listens on it.
inline bool make_socket_file(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// The kind of what stands at path, without following a link; 0 when nothing does.
inline mode_t kind_at(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & S_IFMT;
}

// Opens the reading end of a FIFO for a while and drains it, which frees a writer that waits in its
// open. Only for a test that has already failed: the program must never wait there.
inline void free_fifo_writer(const std::string& path, std::chrono::milliseconds drain = std::chrono::milliseconds(2000)) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    char buffer[65536];
    auto until = std::chrono::steady_clock::now() + drain;
    while (std::chrono::steady_clock::now() < until) {
        if (::read(fd, buffer, sizeof buffer) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::close(fd);
}

}  // namespace ombrix::test_files
