/*
 * Reads /proc/self/fd to learn which descriptors are open and pairs each number with the device
 * and inode it names. The snapshot holds these entries sorted by number; the later marking pass
 * walks the folder again and looks each number up by binary search, leaving alone the descriptors
 * whose number, device and inode all match.
 */
#include "base/process/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace ombrix::process {

namespace {

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

// Calls `visit(fd, stat)` for every open descriptor but the listing's own.
template <class Visit>
void each_descriptor(Visit visit) {
    // glibc opens the folder with close-on-exec.
    std::unique_ptr<DIR, DirClose> folder(::opendir("/proc/self/fd"));
    if (!folder) return;
    const int own = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
        // Skips "." and "..", which atoi would turn into 0, the number of standard input.
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        const int fd = std::atoi(entry->d_name);
        struct stat info {};
        if (fd == own || ::fstat(fd, &info) != 0) continue;
        visit(fd, info);
    }
}

}  // namespace

DescriptorSnapshot DescriptorSnapshot::take() {
    DescriptorSnapshot snapshot;
    each_descriptor([&](int fd, const struct stat& info) { snapshot.m_entries.push_back({fd, info.st_dev, info.st_ino}); });
    std::ranges::sort(snapshot.m_entries, {}, &Entry::fd);
    return snapshot;
}

void DescriptorSnapshot::close_on_exec_since() const {
    each_descriptor([&](int fd, const struct stat& info) {
        auto it = std::ranges::lower_bound(m_entries, fd, {}, &Entry::fd);
        // If 7 named one file then and another now, the number matches but the inode differs, so
        // it gets marked.
        if (it != m_entries.end() && it->fd == fd && it->device == info.st_dev && it->inode == info.st_ino) return;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    });
}

}  // namespace ombrix::process
