#pragma once
// Child processes started by argument list, never through a shell.
//
// Every child gets only descriptors 0, 1 and 2; everything else the host has open stays behind. It
// starts with the open-file limit the program had before it raised its own (open_files.hpp). A child
// is watched through a pidfd, so signals sent through a `Child` or its `ProcessTree` can never reach an
// unrelated process that happens to reuse the number of one that has ended.

#include "base/process/unique_fd.hpp"
#include "base/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::process {

// Where one of the child's standard streams goes.
enum class Stdio { Null, Inherit, Pipe };

// Whether the child stays in the host's process group, leads a group of its own, or leads a new session
// (which also makes it a group leader and detaches it from the controlling terminal).
enum class Group { Inherit, NewGroup, NewSession };

// The child's environment: the host's own or an empty one, then variables set or removed in order.
class Environment {
public:
    enum class Base { Inherit, Empty };

    Environment& clear() {
        m_base = Base::Empty;
        m_changes.clear();
        return *this;
    }
    Environment& set(std::string name, std::string value) {
        m_changes.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    Environment& unset(std::string name) {
        m_changes.emplace_back(std::move(name), std::nullopt);
        return *this;
    }

    // The NAME=value entries the child receives.
    std::vector<std::string> entries() const;
    // The names set or removed, in order.
    std::vector<std::string> names() const;

private:
    Base m_base = Base::Inherit;
    std::vector<std::pair<std::string, std::optional<std::string>>> m_changes;
};

struct Command {
    // A path, or a bare name searched on the host's PATH.
    std::string program;
    // The arguments after the program name; the child's argv[0] is `program`.
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_folder;
    Environment environment;
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    Group group = Group::NewGroup;
};

// How a child ended: with an exit code or through a signal.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;

    bool success() const { return code == 0; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child;
class SupervisedChild;
Result<SupervisedChild> spawn_supervised(const Command& command, const std::filesystem::path& supervisor);

namespace detail {
struct ChildState;
Result<Child> spawn_with_stdin(const Command& command, int stdin_fd);
}

// A handle that kills a child together with every process it started. It may be copied to other threads
// and used after the `Child` has been waited for; then it does nothing.
class ProcessTree {
public:
    // Stops the child, its process group (or session) and every descendant found under /proc, then kills
    // them all with SIGKILL. Never fails: processes that are already gone are skipped. A supervisor is
    // asked to kill its tree, and is given a bounded time for it before the host kills what it finds
    // itself, the supervisor included.
    void kill() const;
    // The same kill, except that it never waits for a supervisor: it asks it and returns. The thread
    // that waits on the supervisor (SupervisedChild::wait, wait_tree) or the end of its `Child` kills the
    // tree itself should the supervisor not have ended in time.
    void begin_kill() const;

private:
    friend class Child;
    explicit ProcessTree(std::shared_ptr<detail::ChildState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ChildState> m_state;
};

class Child {
public:
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    // A child that was never waited for is killed with its tree and reaped, so it leaves no zombie.
    ~Child();

    pid_t pid() const;

    // The host's ends of the pipes asked for; each can be taken once.
    UniqueFd take_stdin() { return std::move(m_stdin); }
    UniqueFd take_stdout() { return std::move(m_stdout); }
    UniqueFd take_stderr() { return std::move(m_stderr); }

    // Waits until the child has ended and reaps it.
    Result<ExitStatus> wait();
    // Waits at most `limit`; none when the child still runs. Reaps a child that has ended.
    Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
    // Waits until the child has ended without reaping it, so that its process group stays reserved and
    // `ProcessTree::kill` stays safe until `wait` is called.
    Status wait_exited();

    ProcessTree tree() const { return ProcessTree(m_state); }
    void kill_tree() const { tree().kill(); }

private:
    friend Result<Child> detail::spawn_with_stdin(const Command&, int);
    friend class SupervisedChild;
    friend Result<SupervisedChild> spawn_supervised(const Command&, const std::filesystem::path&);
    explicit Child(std::shared_ptr<detail::ChildState> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::ChildState> m_state;
    UniqueFd m_stdin, m_stdout, m_stderr;
};

// Starts the command. The failure text is the system's text for the cause, as os_text gives it.
Result<Child> spawn(const Command& command);

// A program started under a supervisor: a small helper process that makes itself the child subreaper
// of the program, so that every process the program starts stays its descendant, also one that forks
// twice and leaves its session. The tree kill asks the supervisor, which kills them all and ends; the
// supervisor also ends, taking the tree down, when the host's end of its control socket closes, which
// happens however the host ends. The supervisor signals only processes it has seen alive as its
// descendants.
//
// The host can end the tree without the supervisor too, should it stop answering or be killed from
// outside: the supervisor stays the host's unreaped child until the host has done so, which keeps its
// session reserved for the tree, and it hands the host a pidfd of each of its own children (those it
// adopted too) soon after it has them, so that the host reaches the processes that left the session.
class SupervisedChild {
public:
    SupervisedChild(SupervisedChild&&) noexcept = default;
    SupervisedChild& operator=(SupervisedChild&&) noexcept = default;
    // Kills whatever is left of the tree and reaps the supervisor.
    ~SupervisedChild() = default;

    // The program's process id, for information only: signals go through tree().
    pid_t pid() const { return m_program; }

    UniqueFd take_stdout() { return m_supervisor.take_stdout(); }
    UniqueFd take_stderr() { return m_supervisor.take_stderr(); }

    // Waits until the program itself has ended and answers how; processes it started may still run.
    // A supervisor that ends without telling (killed from outside) is noticed at once: the host kills
    // what is left of the tree and answers the supervisor's own end. It is left unreaped.
    Result<ExitStatus> wait();
    // Waits until the last process of the tree has ended and reaps the supervisor, or until `stop_fd`
    // (when not -1) becomes readable; answers whether the tree has ended. Whatever the supervisor's end
    // left running (it was killed from outside) is killed before it is reaped.
    bool wait_tree(int stop_fd);

    ProcessTree tree() const { return m_supervisor.tree(); }

private:
    friend Result<SupervisedChild> spawn_supervised(const Command&, const std::filesystem::path&);
    SupervisedChild(Child supervisor, pid_t program) : m_supervisor(std::move(supervisor)), m_program(program) {}

    Child m_supervisor;
    pid_t m_program = -1;
};

// Starts the command under the supervisor program (see SupervisedChild). The command's standard input
// must be Null; its working folder, environment and group apply to the supervisor, which passes
// them on. A program that can't be started fails with the system's text for the cause.
Result<SupervisedChild> spawn_supervised(const Command& command, const std::filesystem::path& supervisor);

// The supervisor helper of this build: beside the module that holds this code (the desktop part's
// folder, in the build tree as in an install prefix), else, for executables that link this code
// statically, the build tree's.
std::filesystem::path default_supervisor();

// The body of the supervisor helper: argv[1] is the program, the rest its arguments; standard input
// is the control socket. Answers the helper's exit code.
int run_supervisor(int argc, char** argv);

// Starts the command in a session of its own and lets it go: the host never waits for it, and no zombie
// is left behind because the intermediate process that started it has already been reaped. Answers the
// new process's id, for information only; it must not be used to signal it.
Result<pid_t> spawn_detached(const Command& command);

struct Output {
    ExitStatus status;
    std::string out;
    std::string err;
    // True when the limit passed and the child's tree was killed; `status` is then how it ended.
    bool timed_out = false;
};

// Runs the command with standard output and standard error piped and reads both fully, so that
// neither pipe can fill up and block the child. With a limit, the child's tree is killed once it passes.
// The command's own `out` and `err` settings are replaced by pipes.
Result<Output> run_collect(Command command, std::optional<std::chrono::milliseconds> limit = std::nullopt);

}  // namespace ombrix::process
