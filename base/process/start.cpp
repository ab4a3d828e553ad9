// Starting a child: the one place where a new process is set up and executes its program.
//
// The child is a clone of this process that shares its memory and runs on a stack of its own while this
// thread waits, as posix_spawn does it, so that starting a child costs the same however much memory the
// host holds. Unlike posix_spawn it can set the child's limit on open descriptors before the program
// runs: the program never sees the host's raised limit, not even for its first instruction. Between the
// clone and the exec only system calls are made, on what the parent prepared beforehand.

#include "base/os_error.hpp"
#include "base/process/child_state.hpp"
#include "base/process/open_files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ombrix::process::detail {

namespace {

// Room for exec_child and the exec call; nothing else runs on it.
constexpr std::size_t kChildStack = 256 * 1024;

struct CloneShared {
    const ChildSetup* setup;
    // The errno value of the step that failed; written by the child before it ends, read once this
    // thread runs again.
    int error;
};

int clone_main(void* argument) {
    auto* shared = static_cast<CloneShared*>(argument);
    shared->error = exec_child(*shared->setup);
    ::_exit(127);
}

}  // namespace

std::expected<std::string, int> resolve_program(const std::string& program) {
    if (program.empty()) return std::unexpected(ENOENT);
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/bin:/usr/bin";
    int error = ENOENT;
    while (true) {
        auto colon = folders.find(':');
        std::string folder(folders.substr(0, colon));
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + program;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            error = EACCES;
        }
        if (colon == std::string_view::npos) break;
        folders.remove_prefix(colon + 1);
    }
    return std::unexpected(error);
}

Result<ExecCommand> ExecCommand::of(const Command& command) {
    TRY_STATUS(check_command(command));
    auto program = resolve_program(command.program);
    if (!program) return fail(os_text(program.error()));
    std::optional<std::string> folder;
    if (command.working_folder) folder = command.working_folder->string();
    return ExecCommand(std::move(*program), argument_vector(command), CStrings(command.environment.entries()),
                       std::move(folder));
}

ChildSetup ExecCommand::setup() const {
    ChildSetup setup;
    setup.program = m_program.c_str();
    setup.argv = m_argv.get();
    setup.envp = m_envp.get();
    setup.folder = m_folder ? m_folder->c_str() : nullptr;
    return setup;
}

Result<int> ExecCommand::null_device() {
    if (!m_null) m_null = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!m_null) return fail(last_os_text());
    return m_null.get();
}

ChildSetup::ChildSetup() {
    if (auto limit = open_file_limit_for_children()) {
        limit_open_files = true;
        open_files = *limit;
    }
}

int exec_child(const ChildSetup& setup) {
    // Every signal back to its default action: the host's handlers must not run here, and what the host
    // ignores (SIGPIPE above all) is the program's to decide. They are unblocked only right before the
    // exec, once no handler of the host is left.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &default_action, nullptr);

    if (setup.group == Group::NewSession && ::setsid() < 0) return errno;
    if (setup.group == Group::NewGroup && ::setpgid(0, 0) != 0) return errno;

    // A stream's descriptor is first moved above 2, so that placing one can't replace another that is
    // still to be placed (the host's own 0 to 2 may be closed, and then a pipe gets one of them).
    int sources[3];
    for (int fd = 0; fd < 3; ++fd) {
        sources[fd] = setup.stdio[fd];
        if (sources[fd] >= 0 && sources[fd] < 3) {
            sources[fd] = ::fcntl(sources[fd], F_DUPFD_CLOEXEC, 3);
            if (sources[fd] < 0) return errno;
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        if (sources[fd] >= 0 && ::dup2(sources[fd], fd) < 0) return errno;
    }
    if (setup.folder && ::chdir(setup.folder) != 0) return errno;
    // Lowering the soft limit below the hard one can't fail; should it, the child keeps the host's.
    if (setup.limit_open_files) (void)::setrlimit(RLIMIT_NOFILE, &setup.open_files);
    // Everything above 2 closes at the exec, also what some library of the host opened without
    // close-on-exec, and a report pipe of the caller's closes only once the exec has worked.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) return errno;

    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    return errno;
}

std::expected<StartedChild, int> start_child(const ChildSetup& setup) {
    void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return std::unexpected(errno);
    CloneShared shared{&setup, 0};
    // The child starts with every signal blocked, so that no handler of the host runs in it before it
    // has put back the defaults.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int pidfd = -1;
    // The child shares this memory until it executes its program or ends; this thread waits until then.
    pid_t pid = ::clone(&clone_main, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                        &shared, &pidfd);
    const int clone_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::munmap(stack, kChildStack);
    if (pid < 0) return std::unexpected(clone_error);

    StartedChild child{pid, UniqueFd(pidfd)};
    if (shared.error != 0) {
        // The child has ended without executing its program: reaped here, it leaves nothing behind.
        siginfo_t info{};
        while (::waitid(kPidfdIdType, static_cast<id_t>(child.pidfd.get()), &info, WEXITED) != 0 && errno == EINTR) {
        }
        return std::unexpected(shared.error);
    }
    return child;
}

}  // namespace ombrix::process::detail
