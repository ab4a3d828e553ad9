/*
 * Starts child processes, waits for them and kills their trees. A spawn prepares the program and
 * its streams, has start_child launch it, and puts the pid and pidfd into a ChildState that the
 * Child shares with its ProcessTree handles. That state's mutex guards the reaped flag: signals
 * are sent and the child is reaped only under the lock, so a kill can't hit a number that was
 * given up meanwhile. Blocking waits poll the pidfd without the lock, which lets another thread
 * kill the tree during a wait.
 */
#include "base/process/process.hpp"

#include "base/os_error.hpp"
#include "base/process/child_state.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

extern char** environ;

namespace ombrix::process {

namespace detail {

CStrings argument_vector(const Command& command) {
    std::vector<std::string> arguments{command.program};
    arguments.insert(arguments.end(), command.args.begin(), command.args.end());
    return CStrings(std::move(arguments));
}

// The child gets these texts as C strings, which end at the first NUL, so a text holding one would
// arrive cut short without notice.
Status check_command(const Command& command) {
    auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    if (command.program.empty() || has_nul(command.program))
        return fail("The program name is empty or holds a NUL character");
    for (size_t i = 0; i < command.args.size(); ++i) {
        if (has_nul(command.args[i])) return fail(fmt::format("Argument {} holds a NUL character", i + 1));
    }
    if (command.working_folder && has_nul(command.working_folder->native()))
        return fail("The working folder holds a NUL character");
    for (const auto& entry : command.environment.entries()) {
        if (has_nul(entry)) return fail("An environment variable holds a NUL character");
    }
    for (const auto& name : command.environment.names()) {
        // Names are checked apart from the entries, where the mistake no longer shows: the name
        // "A=B" with value "c" becomes "A=B=c", which a child reads as A set to "B=c".
        if (name.empty() || name.find('=') != std::string::npos)
            return fail(fmt::format("Invalid environment variable name: \"{}\"", name));
    }
    return {};
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Answers true once the descriptor is ready and false when the time ran out; a timeout of 0 only
// looks, and -1 waits without limit.
Result<bool> poll_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&entry, 1, timeout_ms);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return fail(last_os_text());
    }
}

}  // namespace detail

namespace {

ExitStatus exit_status_of(const siginfo_t& info) {
    // si_status holds the exit code only for CLD_EXITED, otherwise the signal: exit(3) gives code
    // 3, a SIGKILL gives signal 9.
    if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, std::nullopt};
    return ExitStatus{std::nullopt, info.si_status};
}

// How the child ended, read with waitid's `options` (WEXITED, and WNOWAIT to leave it unreaped).
Result<ExitStatus> wait_status(const detail::ChildState& state, int options) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(detail::kPidfdIdType, static_cast<id_t>(state.pidfd.get()), &info, options) == 0) break;
        if (errno != EINTR) return fail(last_os_text());
    }
    return exit_status_of(info);
}

// Reaps an ended child; the caller holds the state's lock.
Result<ExitStatus> reap_locked(detail::ChildState& state) {
    // A child can be reaped only once, so later callers get the stored status instead of a failing
    // waitid.
    if (state.reaped) return *state.status;
    state.status = TRY(wait_status(state, WEXITED));
    state.reaped = true;
    return *state.status;
}

}  // namespace

std::vector<std::string> Environment::entries() const {
    // A map keeps the last value of each name and gives the child a stable order.
    std::map<std::string, std::string> values;
    if (m_base == Base::Inherit) {
        // environ itself can be null, as after clearenv.
        for (char** entry = environ; entry && *entry; ++entry) {
            std::string_view text(*entry);
            // The first "=" splits the entry, so "A=b=c" gives the name A and the value "b=c".
            auto equals = text.find('=');
            if (equals == std::string_view::npos) continue;
            values.insert_or_assign(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
        }
    }
    // Changes apply in the order they were made: setting X, unsetting it and setting it to 2
    // leaves X=2.
    for (const auto& [name, value] : m_changes) {
        if (value) values.insert_or_assign(name, *value);
        else values.erase(name);
    }
    std::vector<std::string> result;
    result.reserve(values.size());
    for (const auto& [name, value] : values) result.push_back(name + "=" + value);
    return result;
}

std::vector<std::string> Environment::names() const {
    std::vector<std::string> names;
    for (const auto& change : m_changes) names.push_back(change.first);
    return names;
}

Result<ExitStatus> detail::exit_status_unreaped(const ChildState& state) { return wait_status(state, WEXITED | WNOWAIT); }

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;

Child::~Child() {
    // A moved-from Child has no state and nothing to end.
    if (!m_state) return;
    m_stdin.reset();
    m_stdout.reset();
    m_stderr.reset();
    // Held over both the kill and the reap, so that a ProcessTree on another thread sees the child
    // either unreaped or marked as reaped.
    std::lock_guard lock(m_state->mutex);
    if (m_state->reaped) return;
    detail::kill_tree_locked(*m_state);
    (void)reap_locked(*m_state);
}

pid_t Child::pid() const { return m_state->pid; }

Result<ExitStatus> Child::wait() {
    // The long wait happens before the lock is taken; holding it meanwhile would block every
    // ProcessTree kill until the child ended by itself.
    TRY_STATUS(wait_exited());
    std::lock_guard lock(m_state->mutex);
    return reap_locked(*m_state);
}

Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit) {
    // poll takes an int of milliseconds; a longer limit is cut to the longest it can take.
    auto limit_ms = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, std::numeric_limits<int>::max());
    auto ended = TRY(detail::poll_readable(m_state->pidfd.get(), static_cast<int>(limit_ms)));
    if (!ended) return std::optional<ExitStatus>{};
    std::lock_guard lock(m_state->mutex);
    return std::optional<ExitStatus>{TRY(reap_locked(*m_state))};
}

Status Child::wait_exited() {
    {
        // This scope ends before the poll, which releases the lock for the time of the wait.
        std::lock_guard lock(m_state->mutex);
        if (m_state->reaped) return {};
    }
    // A pidfd turns readable when its process ends, and polling it reaps nothing.
    TRY(detail::poll_readable(m_state->pidfd.get(), -1));
    return {};
}

void ProcessTree::kill() const {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    // Once the child is reaped, its process and group numbers may belong to others, so nothing is
    // signalled any more.
    if (m_state->reaped) return;
    detail::kill_tree_locked(*m_state);
}

void ProcessTree::begin_kill() const {
    if (!m_state) return;
    std::lock_guard lock(m_state->mutex);
    if (m_state->reaped) return;
    if (m_state->control) detail::begin_supervisor_kill_locked(*m_state);
    else detail::kill_tree_locked(*m_state);
}

Result<Child> spawn(const Command& command) { return detail::spawn_with_stdin(command, -1); }

// A stdin_fd of 0 or more takes the place of `command.in`; it is only borrowed, and closing it
// stays with the caller. With -1 the command's own setting counts.
Result<Child> detail::spawn_with_stdin(const Command& command, int stdin_fd) {
    auto exec = TRY(detail::ExecCommand::of(command));
    detail::ChildSetup setup = exec.setup();
    setup.group = command.group;
    // The host's ends of the pipes, and the child's ends, which are closed here once the child has them.
    UniqueFd host_ends[3];
    UniqueFd child_ends[3];
    const Stdio streams[3] = {command.in, command.out, command.err};
    for (int fd = 0; fd < 3; ++fd) {
        if (fd == 0 && stdin_fd >= 0) {
            setup.stdio[0] = stdin_fd;
            continue;
        }
        switch (streams[fd]) {
        case Stdio::Inherit:
            break;
        case Stdio::Null:
            setup.stdio[fd] = TRY(exec.null_device());
            break;
        case Stdio::Pipe: {
            int ends[2];
            // The flag is set as the pipe is created, so a child started by another thread at this
            // moment can't keep an end open through its exec and hold back the end of file.
            if (::pipe2(ends, O_CLOEXEC) != 0) return fail(last_os_text());
            UniqueFd read_end(ends[0]), write_end(ends[1]);
            // The child reads its standard input and writes the other two, so the host keeps the
            // write end for 0 and the read end for 1 and 2.
            host_ends[fd] = fd == 0 ? std::move(write_end) : std::move(read_end);
            child_ends[fd] = fd == 0 ? std::move(read_end) : std::move(write_end);
            // The setup holds just the number; child_ends must keep the descriptor open until
            // start_child has returned.
            setup.stdio[fd] = child_ends[fd].get();
            break;
        }
        }
    }

    auto started = detail::start_child(setup);
    if (!started) return fail(os_text(started.error()));
    auto state = std::make_shared<detail::ChildState>();
    state->pid = started->pid;
    state->pidfd = std::move(started->pidfd);
    state->group = command.group;
    // From here on the Child's destructor kills and reaps the process if the caller drops it
    // without waiting.
    Child child(std::move(state));
    child.m_stdin = std::move(host_ends[0]);
    child.m_stdout = std::move(host_ends[1]);
    child.m_stderr = std::move(host_ends[2]);
    return child;
}

}  // namespace ombrix::process
