// The host's side of a supervised program: starting the supervisor, hearing how the program ended,
// and asking for the tree kill. The supervisor's own side is in supervisor.cpp.

#include "base/os_error.hpp"
#include "base/process/child_state.hpp"
#include "base/process/process.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace ombrix::process {

namespace {

using Message = detail::SupervisorMessage;

constexpr const char* kSupervisorName = "ombrix-supervisor";

// How long the host waits for the supervisor to say it started the program. It starts at once; the
// limit only keeps a supervisor that hangs from holding the caller.
constexpr int kStartAnswerMs = 10'000;
// How long a tree kill waits for the supervisor to kill everything and end, before the host kills
// what it can find itself.
constexpr int kKillMs = 5'000;

// Waits until the descriptor is readable or the limit passes; a failed wait counts as not readable.
bool readable_within(int fd, int timeout_ms) { return detail::poll_readable(fd, timeout_ms).value_or(false); }

// One whole message, or none at the end of the socket or on a failure.
std::optional<Message> receive(int control) {
    Message message{};
    for (;;) {
        ssize_t size = ::recv(control, &message, sizeof message, 0);
        if (size == static_cast<ssize_t>(sizeof message)) return message;
        if (size < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

}  // namespace

void detail::ask_supervisor_to_kill(ChildState& state) {
    Message kill{Message::Kill, 0};
    // A supervisor that has already ended has closed its end; the send then fails, which is fine.
    while (::send(state.control.get(), &kill, sizeof kill, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    // The supervisor ends only once every process below it has ended and been reaped.
    readable_within(state.pidfd.get(), kKillMs);
}

Result<SupervisedChild> spawn_supervised(const Command& command, const std::filesystem::path& supervisor) {
    if (command.in != Stdio::Null) return fail("A supervised program's standard input must be the null device");
    TRY_STATUS(detail::check_command(command));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return fail(last_os_text());
    UniqueFd host_end(ends[0]), helper_end(ends[1]);

    Command helper = command;
    helper.program = supervisor.string();
    helper.args.insert(helper.args.begin(), command.program);
    Child child = TRY(detail::spawn_with_stdin(helper, helper_end.get()));
    helper_end.reset();

    // Until the supervisor has answered, the child is killed as any other if this fails.
    std::optional<Message> answer;
    if (readable_within(host_end.get(), kStartAnswerMs)) answer = receive(host_end.get());
    if (!answer || answer->kind != Message::Started) {
        if (answer && answer->kind == Message::Failed) return fail(os_text(answer->value));
        return fail("The supervisor didn't start the program");
    }
    child.m_state->control = std::move(host_end);
    return SupervisedChild(std::move(child), static_cast<pid_t>(answer->value));
}

Result<ExitStatus> SupervisedChild::wait() {
    const int control = m_supervisor.m_state->control.get();
    while (auto message = receive(control)) {
        if (message->kind == Message::Exited) return ExitStatus{message->value, std::nullopt};
        if (message->kind == Message::Signaled) return ExitStatus{std::nullopt, message->value};
    }
    // The supervisor ended without telling: it was killed from outside.
    TRY_STATUS(m_supervisor.wait_exited());
    return detail::exit_status_unreaped(*m_supervisor.m_state);
}

bool SupervisedChild::wait_tree(int stop_fd) {
    pollfd entries[2] = {{m_supervisor.m_state->pidfd.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(entries, stop_fd >= 0 ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;
        if (entries[0].revents != 0) return m_supervisor.wait().has_value();
        return false;
    }
}

std::filesystem::path default_supervisor() {
    std::filesystem::path beside;
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&default_supervisor), &info) && info.dli_fname) {
        std::error_code error;
        beside = std::filesystem::path(info.dli_fname).parent_path() / kSupervisorName;
        if (std::filesystem::is_regular_file(beside, error)) return beside;
    }
#ifdef OMBRIX_SUPERVISOR_BUILD_PATH
    // Executables linked statically (tests, benchmarks) take the build tree's.
    return OMBRIX_SUPERVISOR_BUILD_PATH;
#else
    return beside;
#endif
}

}  // namespace ombrix::process
