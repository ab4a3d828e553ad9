#pragma once
// What a Child and its ProcessTree handles share. Internal to base/process.

#include "base/process/process.hpp"

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <expected>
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

    // For a supervisor (spawn_supervised), all under the lock:
    // the host's end of its control socket, and whether the supervisor's end has closed;
    UniqueFd control;
    bool control_ended = false;
    // how the program ended, once the supervisor has told;
    std::optional<ExitStatus> program_status;
    // the supervisor's children as it reported them (the program, and every process it adopted), with
    // a pidfd each, so that the host can end them and what they started should the supervisor be gone;
    std::vector<std::pair<pid_t, UniqueFd>> members;
    // readable once a kill has begun (ProcessTree::begin_kill), which wakes the thread that waits on the
    // supervisor; and when the host kills the tree itself, should the supervisor not have ended by then.
    UniqueFd kill_begun;
    std::optional<std::chrono::steady_clock::time_point> kill_deadline;
};

// What a supervisor and its host say to each other over the control socket, one message per packet.
// The host sends only Kill; the supervisor answers Started or Failed once, then Exited or Signaled
// when the program has ended. Member, with a pidfd attached, names a child of the supervisor: the
// program, and each process it adopts, soon after it does.
struct SupervisorMessage {
    enum Kind : std::int32_t { Started, Failed, Exited, Signaled, Kill, Member };
    Kind kind;
    // Started and Member: a process id; Failed: an errno value; Exited: the exit code; Signaled: the
    // signal.
    std::int32_t value;
};

// waitid's id type for a pidfd; the C library headers of this platform do not name it yet.
inline constexpr auto kPidfdIdType = static_cast<idtype_t>(3);

// Texts handed to exec as a null-terminated array of C strings.
struct CStrings {
    std::vector<std::string> owned;
    std::vector<char*> pointers;

    explicit CStrings(std::vector<std::string> strings) : owned(std::move(strings)) {
        for (auto& s : owned) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }
    char* const* get() const { return pointers.data(); }
};

// What a child is started with, all prepared by the parent, which keeps it alive until the start has
// returned. Between the clone (or fork) and the exec the child only reads it and makes system calls.
struct ChildSetup {
    // Takes the open-file limit that children get (open_file_limit_for_children).
    ChildSetup();

    // The path to execute (resolve_program finds a bare name).
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* folder = nullptr;
    // The descriptor that each standard stream becomes; -1 keeps the host's.
    int stdio[3] = {-1, -1, -1};
    Group group = Group::Inherit;
    bool limit_open_files = false;
    struct rlimit open_files {};
};

// Sets the calling process up as `setup` says and executes the program; returns only when a step
// failed, with its errno value. For a child between clone (or fork) and exec.
int exec_child(const ChildSetup& setup);

struct StartedChild {
    pid_t pid;
    UniqueFd pidfd;
};

// Starts a child as `setup` says. When it can't execute its program, it has been reaped and the failure
// is the errno value of the cause (os_text gives its text).
std::expected<StartedChild, int> start_child(const ChildSetup& setup);

// The path that exec would run for `program`: a name without '/' is searched on the host's PATH. The
// failure is an errno value.
std::expected<std::string, int> resolve_program(const std::string& program);

// The program followed by the arguments, as the child's argv.
CStrings argument_vector(const Command& command);

// What exec takes for a command, held by the caller through the start: the command checked, its
// program found, its texts in C strings, and the null device once a stream asks for it.
class ExecCommand {
public:
    static Result<ExecCommand> of(const Command& command);

    // A setup that points into this: program, arguments, environment and working folder.
    ChildSetup setup() const;
    // The null device for a child's stream, opened on the first call.
    Result<int> null_device();

private:
    ExecCommand(std::string program, CStrings argv, CStrings envp, std::optional<std::string> folder)
        : m_program(std::move(program)), m_argv(std::move(argv)), m_envp(std::move(envp)), m_folder(std::move(folder)) {}

    std::string m_program;
    CStrings m_argv;
    CStrings m_envp;
    std::optional<std::string> m_folder;
    UniqueFd m_null;
};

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

// Stops (SIGSTOP) every process below `root` and below each of `more_roots`, found under /proc by its
// parent, or by sharing `root`'s group or session when asked, and answers them with a pidfd each. The
// roots themselves and the calling process are left alone. Each root's number must stay its own during
// the call: a child not yet reaped, or a process that is stopped and was seen alive after it was.
std::map<pid_t, UniqueFd> stop_tree_members(pid_t root, bool by_group, bool by_session,
                                            const std::vector<pid_t>& more_roots = {});

// The children of the process, as /proc lists them.
std::vector<pid_t> children_of(pid_t parent);

// Kills the tree of the child; for a supervisor, asks it first and waits a bounded time for it to end.
// The caller holds state.mutex.
void kill_tree_locked(ChildState& state);

// Kills every process of the child's tree that the host can find itself: below the child, in its group
// or session (by the child's group setting), and below the members a supervisor reported. The caller
// holds state.mutex, and the child is not reaped yet.
void kill_found_tree_locked(ChildState& state);

// For a supervisor: asks it to kill the tree, sets the time by which the host kills it itself should the
// supervisor not have ended, and wakes the thread that waits on it. Never waits. The caller holds
// state.mutex.
void begin_supervisor_kill_locked(ChildState& state);

// For a supervisor: waits at most until the kill deadline for it to end, taking its reports meanwhile.
// The caller holds state.mutex.
void wait_for_supervisor_kill_locked(ChildState& state);

// Starts the command with `stdin_fd`, when given, as its standard input in place of `command.in`.
Result<Child> spawn_with_stdin(const Command& command, int stdin_fd);

}  // namespace ombrix::process::detail
