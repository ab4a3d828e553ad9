// Starting a process that outlives the host and is never waited for.
//
// A child started the usual way is the host's to reap, so this one start uses the classic double fork: an
// intermediate process starts the program and ends at once, the host reaps the intermediate, and the
// program is adopted by init (or the nearest subreaper), which reaps it when it ends. Between fork and
// exec only async-signal-safe calls are made; everything else is prepared beforehand, and the program
// is set up by the same code as every other child (start.cpp).

#include "base/os_error.hpp"
#include "base/process/child_state.hpp"
#include "base/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace ombrix::process {

namespace {

// What the intermediate and the program report to the host through a close-on-exec pipe.
struct Report {
    enum Kind : int { Started, Failed } kind;
    int value;  // the program's pid, or an errno value
};

void report(int fd, Report message) {
    // Eight bytes are written whole to a pipe or not at all.
    while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void run_program(int report_fd, const detail::ChildSetup& setup) {
    report(report_fd, {Report::Failed, detail::exec_child(setup)});
    ::_exit(127);
}

}  // namespace

Result<pid_t> spawn_detached(const Command& command) {
    if (command.in == Stdio::Pipe || command.out == Stdio::Pipe || command.err == Stdio::Pipe)
        return fail("A detached process can't have pipes");
    auto exec = TRY(detail::ExecCommand::of(command));
    detail::ChildSetup setup = exec.setup();
    setup.group = Group::NewSession;
    const Stdio streams[3] = {command.in, command.out, command.err};
    for (int fd = 0; fd < 3; ++fd)
        if (streams[fd] == Stdio::Null) setup.stdio[fd] = TRY(exec.null_device());

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_text());
    UniqueFd read_end(ends[0]), write_end(ends[1]);

    // Both new processes start with every signal blocked, so that no handler of the host runs in them;
    // the program's setup puts back the defaults before it unblocks them.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t intermediate = ::fork();
    const int fork_error = errno;
    if (intermediate != 0) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (intermediate < 0) return fail(os_text(fork_error));
    if (intermediate == 0) {
        pid_t pid = ::fork();
        if (pid < 0) {
            report(write_end.get(), {Report::Failed, errno});
            ::_exit(127);
        }
        if (pid == 0) run_program(write_end.get(), setup);
        report(write_end.get(), {Report::Started, pid});
        ::_exit(0);
    }
    write_end.reset();
    while (::waitpid(intermediate, nullptr, 0) < 0 && errno == EINTR) {
    }

    // The pipe ends when the intermediate has gone and the program has either run exec or failed.
    std::optional<pid_t> started;
    std::optional<int> error;
    Report message{};
    for (;;) {
        ssize_t size = ::read(read_end.get(), &message, sizeof message);
        if (size < 0 && errno == EINTR) continue;
        if (size != static_cast<ssize_t>(sizeof message)) break;
        if (message.kind == Report::Started) started = message.value;
        else error = message.value;
    }
    if (error) return fail(os_text(*error));
    if (!started) return fail("The process ended before it could start the program");
    return *started;
}

}  // namespace ombrix::process
