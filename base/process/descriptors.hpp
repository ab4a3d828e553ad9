#pragma once
// Descriptors that a library opens for itself without close-on-exec, where it offers no way to ask for
// the flag: they are found by comparing what the process holds before and after the library's call,
// and marked. Every descriptor of the host must be close-on-exec, because not every child is started
// by process::spawn: the web engine starts its own processes and lets them inherit whatever lacks the
// flag.

#include <sys/types.h>

#include <vector>

namespace ombrix::process {

class DescriptorSnapshot {
public:
    // What each open descriptor of the process names right now.
    static DescriptorSnapshot take();

    // Sets close-on-exec on every descriptor that lacks it and names something it did not name in the
    // snapshot: one opened since then, also under a number that was reused meanwhile. Descriptors that
    // were open before keep their flags.
    void close_on_exec_since() const;

private:
    struct Entry {
        int fd;
        dev_t device;
        ino_t inode;
    };
    std::vector<Entry> m_entries;  // in ascending order of fd
};

}  // namespace ombrix::process
