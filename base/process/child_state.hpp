#pragma once
// What a Child and its ProcessTree handles share. Internal to base/process.

#include "base/process/process.hpp"

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::process::detail {

struct ChildState {
    pid_t pid = -1;
    UniqueFd pidfd;
    Group group = Group::NewGroup;
    // Held while the child is reaped and while its tree is killed. The child's group and session ids are
    // only safe to use while the child is unreaped, because until then the kernel cannot hand them out
    // again; holding the lock keeps a reap from happening in the middle of a kill.
    std::mutex mutex;
    bool reaped = false;
    std::optional<ExitStatus> status;
};

// Texts handed to exec as a null-terminated array of C strings.
struct CStrings {
    std::vector<std::string> owned;
    std::vector<char*> pointers;

    explicit CStrings(std::vector<std::string> strings) : owned(std::move(strings)) {
        for (auto& s : owned) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }
};

// The program followed by the arguments, as the child's argv.
CStrings argument_vector(const Command& command);

// Refuses a command that C strings cannot carry unchanged: a NUL would silently cut a text short, and an
// environment name with '=' would be read back as another name.
Status check_command(const Command& command);

int pidfd_open(pid_t pid);
int pidfd_send_signal(int pidfd, int signal);

// Kills the tree of the child; the caller holds state.mutex.
void kill_tree_locked(ChildState& state);

}  // namespace ombrix::process::detail
