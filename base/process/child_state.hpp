#pragma once
// What a Child and its ProcessTree handles share. Internal to base/process.

#include "base/process/process.hpp"

#include <sys/types.h>

#include <cstdint>
#include <map>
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
    // For a supervisor (spawn_supervised): the host's end of its control socket.
    UniqueFd control;
};

// What a supervisor and its host say to each other over the control socket, one message per packet.
// The host sends only Kill; the supervisor answers Started or Failed once, then Exited or Signaled
// when the program has ended.
struct SupervisorMessage {
    enum Kind : std::int32_t { Started, Failed, Exited, Signaled, Kill };
    Kind kind;
    // Started: the program's process id; Failed: an errno value; Exited: the exit code; Signaled:
    // the signal.
    std::int32_t value;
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

// Waits until the descriptor is readable (for a pidfd: the process has ended); -1 milliseconds waits
// without limit. Answers whether it is.
Result<bool> poll_readable(int fd, int timeout_ms);

// How an ended child ended, leaving it unreaped.
Result<ExitStatus> exit_status_unreaped(const ChildState& state);

// Stops (SIGSTOP) every process below `root`, found under /proc by its parent, or by sharing `root`'s
// group or session when asked, and answers them with a pidfd each. `root` itself and the calling
// process are left alone.
std::map<pid_t, UniqueFd> stop_tree_members(pid_t root, bool by_group, bool by_session);

// Kills the tree of the child; the caller holds state.mutex.
void kill_tree_locked(ChildState& state);

// Asks a supervisor to kill everything below it and waits a bounded time for it to end; the caller
// holds state.mutex.
void ask_supervisor_to_kill(ChildState& state);

// Starts the command with `stdin_fd`, when given, as its standard input in place of `command.in`.
Result<Child> spawn_with_stdin(const Command& command, int stdin_fd);

}  // namespace ombrix::process::detail
