// Starting a process that outlives the host and is never waited for.
//
// posix_spawn cannot leave a child that nobody reaps, so this one start uses the classic double fork: an
// intermediate process starts the program and ends at once, the host reaps the intermediate, and the
// program is adopted by init (or the nearest subreaper), which reaps it when it ends. Between fork and
// exec only async-signal-safe calls are made; everything else is prepared beforehand.

#include "base/os_error.hpp"
#include "base/process/child_state.hpp"
#include "base/process/open_files.hpp"
#include "base/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace ombrix::process {

namespace {

// What the intermediate and the program report to the host through a close-on-exec pipe.
struct Report {
    enum Kind : int { Started, Failed } kind;
    int value;  // the program's pid, or an errno value
};

// The path posix_spawnp would run: a name without '/' is searched on the host's PATH.
Result<std::string> resolve_program(const std::string& program) {
    if (program.empty()) return fail(os_text(ENOENT));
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
    return fail(os_text(error));
}

void report(int fd, Report message) {
    // Eight bytes are written whole to a pipe or not at all.
    while (::write(fd, &message, sizeof message) < 0 && errno == EINTR) {
    }
}

[[noreturn]] void run_program(int report_fd, const char* program, char** argv, char** envp, const char* folder,
                              const int (&stdio)[3]) {
    if (::setsid() < 0) {
        report(report_fd, {Report::Failed, errno});
        ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        if (stdio[fd] != static_cast<int>(Stdio::Null)) continue;
        int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0 || ::dup2(null, fd) < 0) {
            report(report_fd, {Report::Failed, errno});
            ::_exit(127);
        }
        if (null > 2) ::close(null);
    }
    if (folder && ::chdir(folder) != 0) {
        report(report_fd, {Report::Failed, errno});
        ::_exit(127);
    }
    give_back_open_file_limit(0);
    // Everything above 2 closes at exec, the report pipe included; that closing tells the host it worked.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program, argv, envp);
    report(report_fd, {Report::Failed, errno});
    ::_exit(127);
}

}  // namespace

Result<pid_t> spawn_detached(const Command& command) {
    if (command.in == Stdio::Pipe || command.out == Stdio::Pipe || command.err == Stdio::Pipe)
        return fail("A detached process can't have pipes");
    TRY_STATUS(detail::check_command(command));
    std::string program = TRY(resolve_program(command.program));
    detail::CStrings argv = detail::argument_vector(command);
    detail::CStrings envp(command.environment.entries());
    std::string folder = command.working_folder ? command.working_folder->string() : std::string();
    const char* folder_text = command.working_folder ? folder.c_str() : nullptr;
    const int stdio[3] = {static_cast<int>(command.in), static_cast<int>(command.out), static_cast<int>(command.err)};

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_text());
    UniqueFd read_end(ends[0]), write_end(ends[1]);

    pid_t intermediate = ::fork();
    if (intermediate < 0) return fail(last_os_text());
    if (intermediate == 0) {
        pid_t pid = ::fork();
        if (pid < 0) {
            report(write_end.get(), {Report::Failed, errno});
            ::_exit(127);
        }
        if (pid == 0)
            run_program(write_end.get(), program.c_str(), argv.get(), envp.get(), folder_text, stdio);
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
