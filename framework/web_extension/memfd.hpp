#pragma once
// Sealed memory files: how raw bytes cross between the host and its web processes. The sender fills a
// memory file, seals it against any change, and passes its descriptor; the receiver copies the bytes
// into memory of its own. Header-only, so that the web process extension needs nothing else.

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

namespace ombrix::framework::memfd {

inline constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL;

// The size of a huge page of the system's memory.
inline constexpr std::size_t kHugePage = 2u << 20;

// A new, empty memory file that can be sealed; -1 on failure.
inline int create(const char* name) { return ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING); }

inline bool write_all(int fd, const void* data, std::size_t size) {
    auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= std::size_t(n);
    }
    return true;
}

inline bool seal(int fd) { return ::fcntl(fd, F_ADD_SEALS, kSeals) == 0; }

// True for a memory file that can no longer change: no write, no shrinking, no growth.
inline bool is_sealed(int fd) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    return seals >= 0 && (seals & kSeals) == kSeals;
}

// The size of a file; -1 on failure.
inline long long size_of(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return -1;
    return info.st_size;
}

// Reads `size` bytes from `offset`; answers how many were read, short only at the file's end, or -1.
inline long long read_at(int fd, void* out, std::size_t size, off_t offset) {
    auto* at = static_cast<std::uint8_t*>(out);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, at + done, size - done, offset + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += std::size_t(n);
    }
    return (long long)done;
}

// Gives a memory file its pages at once: far cheaper than taking them one by one as a write goes
// (measured: 64 MiB in 15 ms, and the write then 20 ms, where the write alone took 190 ms).
// The file's size is left as it is: the writes set it.
inline void allocate(int fd, std::size_t size) {
    if (size > 0) (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size));
}

// A sealed memory file holding a copy of the bytes; -1 on failure.
inline int sealed_copy(const void* data, std::size_t size, const char* name) {
    int fd = create(name);
    if (fd < 0) return -1;
    allocate(fd, size);
    if (!write_all(fd, data, size) || !seal(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The whole content of a file, or none when it cannot be read.
inline bool read_whole(int fd, std::vector<std::uint8_t>& out) {
    long long size = size_of(fd);
    if (size < 0) return false;
    out.resize(std::size_t(size));
    long long n = read_at(fd, out.data(), out.size(), 0);
    if (n < 0) return false;
    out.resize(std::size_t(n));
    return true;
}

// Makes a fresh buffer's memory present before it is first written, in huge pages where the system
// gives them. Filling fresh memory costs mostly its page faults (measured: 1 MiB read into a fresh
// buffer in 3.4-4.1 ms, 0.12 ms this way; 64 MiB in 255-265 ms, 13 ms this way). From 1 MiB up, huge
// pages are asked for over every 2 MiB page the buffer touches, not only those wholly inside it: a
// buffer smaller than 2 MiB has none of the latter. The advice marks the neighbouring memory too; it
// changes no content.
// A large buffer is made present by several threads side by side: memory the system has to find
// first comes 2-3 times sooner so (256 MiB in 234 ms on 4 threads, 570-680 ms on one).
inline void prepare_fresh(void* data, std::size_t size) {
    if (size == 0) return;
    constexpr std::uintptr_t kHuge = kHugePage, kPage = 4096, kHugeFrom = 1u << 20;
    auto first = reinterpret_cast<std::uintptr_t>(data);
    auto last = first + size;
    auto huge = first & ~(kHuge - 1);
    // A small buffer keeps small pages: a huge page's first fault costs as much as 2 MiB of writes.
    if (size >= kHugeFrom)
        (void)::madvise(reinterpret_cast<void*>(huge), ((last + kHuge - 1) & ~(kHuge - 1)) - huge, MADV_HUGEPAGE);
    // Faults the pages in at once; older kernels refuse the advice and the copy faults them instead.
    auto populate = [](std::uintptr_t from, std::uintptr_t to) {
        (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
    };
    auto begin = first & ~(kPage - 1);
    constexpr std::uintptr_t kSlice = 16u << 20;
    constexpr int kMostThreads = 4;
    int threads = int(std::min<std::uintptr_t>(kMostThreads, (last - begin) / kSlice));
    std::vector<std::thread> helpers;
    std::uintptr_t at = begin;
    try {
        for (int i = 1; i < threads; ++i) {
            // Slices end on huge page bounds, so that no huge page is faulted by two threads.
            auto end = (begin + (last - begin) * std::uintptr_t(i) / std::uintptr_t(threads) + kHuge - 1) & ~(kHuge - 1);
            if (end <= at || end >= last) break;
            helpers.emplace_back(populate, at, end);
            at = end;
        }
    } catch (const std::system_error&) {
        // No more threads: this one does the rest.
    }
    populate(at, last);
    for (auto& helper : helpers) helper.join();
}

// Asks for huge pages over the whole 2 MiB pages inside a fresh buffer, before it is first written:
// filling fresh memory costs mostly its page faults, and a huge page takes one fault for 512.
inline void advise_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = kHugePage;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

inline constexpr std::uintptr_t kPopulateSlice = 4u << 20;

// Makes the pages of a fresh buffer present ahead of the code that fills it, on a thread of its own:
// where the system gets memory lazily (a virtual machine whose host hands out pages on first touch),
// the first write to fresh memory costs about as much as the work that writes it, and that cost moves
// off the filling thread. Only advice to the system (the content is untouched): where it has no such
// call, nothing happens. Ends at a stop request between two slices, so the buffer may go soon after
// the thread is stopped; a buffer smaller than two slices gets none.
inline std::jthread populate_ahead(void* data, std::size_t size) {
    if (size < 2 * kPopulateSlice) return {};
    return std::jthread([data, size](std::stop_token stop) {
        constexpr std::uintptr_t kPage = 4096;
        auto at = (reinterpret_cast<std::uintptr_t>(data) + kPage - 1) & ~(kPage - 1);
        auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kPage - 1);
        while (at < end && !stop.stop_requested()) {
            std::uintptr_t slice = std::min(kPopulateSlice, end - at);
            if (::madvise(reinterpret_cast<void*>(at), slice, MADV_POPULATE_WRITE) != 0) return;
            at += slice;
        }
    });
}

}  // namespace ombrix::framework::memfd
