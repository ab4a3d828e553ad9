#pragma once
// Files that are not regular files, made in a test's own folder: a FIFO, a character device node, a Unix
// socket, links to a FIFO and to a device that never ends, a folder; and a reader that lets go of a
// writer that a FIFO holds, so that a test that finds the program waiting on a FIFO fails instead of
// hanging with it.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// What a test puts at a path in place of a regular file, and the text with which a file command
// refuses it.
struct SpecialKind {
    const char* what;
    // Makes the thing at the path; false where this system can't (a device node without root).
    std::function<bool(const std::string&)> make;
    std::string_view refused;
};

inline const std::vector<SpecialKind>& special_kinds() {
    static const std::string_view kNotRegular = "Invalid argument (os error 22)";
    static const std::vector<SpecialKind> kinds{
        {"a FIFO", make_fifo, kNotRegular},
        {"a link to a FIFO",
         [](const std::string& path) { return make_fifo(path + ".fifo") && ::symlink((path + ".fifo").c_str(), path.c_str()) == 0; },
         kNotRegular},
        {"a device node", make_device_node, kNotRegular},
        // A device that never ends: a read of it would fill memory.
        {"a link to /dev/zero", [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; }, kNotRegular},
        {"a socket", make_socket_file, kNotRegular},
        {"a folder", [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; }, "Is a directory (os error 21)"},
    };
    return kinds;
}

// Makes each special kind at a new path in `folder` ("special-1", ...) and runs `check(kind, path)`; then
// what stands there must be of the kind it was made. A kind this system can't make is skipped, with a
// note.
template <class Check>
void for_each_special_kind(const std::string& folder, Check check) {
    int n = 0;
    for (const auto& kind : special_kinds()) {
        SCOPED_TRACE(kind.what);
        const std::string path = folder + "/special-" + std::to_string(++n);
        if (!kind.make(path)) {
            std::cout << "[ SKIPPED ] " << kind.what << ": can't be made here (needs root)\n";
            continue;
        }
        const mode_t made = kind_at(path);
        check(kind, path);
        EXPECT_EQ(kind_at(path), made) << "what was made there changed";
    }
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
