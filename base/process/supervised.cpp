// The host's side of a supervised program: starting the supervisor, hearing how the program ended and
// which processes the supervisor adopted, asking for the tree kill, and ending the tree itself when the
// supervisor doesn't. The supervisor's own side is in supervisor.cpp.

#include "base/os_error.hpp"
#include "base/process/child_state.hpp"
#include "base/process/process.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ombrix::process {

namespace {

using Message = detail::SupervisorMessage;
using Clock = std::chrono::steady_clock;

constexpr const char* kSupervisorName = "ombrix-supervisor";

// How long the host waits for the supervisor to say it started the program. It starts at once; the
// limit only keeps a supervisor that hangs from holding the caller.
constexpr int kStartAnswerMs = 10'000;
// How long a supervisor that was asked to kill the tree is given to do so and end, before the host
// kills what it finds itself, the supervisor included. The kill takes milliseconds; a supervisor that
// takes longer has been stopped or hangs. It is well below the time the program gives its own exit
// clean-up before a second signal ends it.
constexpr std::chrono::milliseconds kKillAnswer{1000};

// Waits until the descriptor is readable or the limit passes; a failed wait counts as not readable.
bool readable_within(int fd, int timeout_ms) { return detail::poll_readable(fd, timeout_ms).value_or(false); }

// Milliseconds until the time, at least 0.
int ms_until(Clock::time_point time) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(time - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60'000));
}

enum class Received { Message, Nothing, End };

// Receives one message and the descriptor it may carry, which is close-on-exec and owned by `attached`
// whatever the message. Without `wait`, answers Nothing at once when no message is queued. Anything
// that isn't a whole message is skipped.
Received receive(int control, bool wait, Message& message, UniqueFd& attached) {
    for (;;) {
        iovec data{&message, sizeof message};
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        msghdr header{};
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = space;
        header.msg_controllen = sizeof space;
        ssize_t size = ::recvmsg(control, &header, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
        // A supervisor that ends with requests of the host's still unread makes the next receive fail
        // once with ECONNRESET, ahead of the messages it sent before it ended; they follow.
        if (size < 0 && (errno == EINTR || errno == ECONNRESET)) continue;
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::Nothing;
        if (size <= 0) return Received::End;
        for (cmsghdr* part = CMSG_FIRSTHDR(&header); part; part = CMSG_NXTHDR(&header, part)) {
            if (part->cmsg_level != SOL_SOCKET || part->cmsg_type != SCM_RIGHTS) continue;
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(part), sizeof fd);
            attached = UniqueFd(fd);
        }
        if (size == static_cast<ssize_t>(sizeof message)) return Received::Message;
    }
}

// Takes every message the supervisor has queued, without waiting: how the program ended, the
// processes it adopted, the end of the socket. The caller holds the lock.
void take_reports_locked(detail::ChildState& state) {
    while (!state.control_ended) {
        Message message{};
        UniqueFd attached;
        auto got = receive(state.control.get(), false, message, attached);
        if (got == Received::Nothing) return;
        if (got == Received::End) {
            state.control_ended = true;
            return;
        }
        if (message.kind == Message::Exited && !state.program_status) {
            state.program_status = ExitStatus{message.value, std::nullopt};
        } else if (message.kind == Message::Signaled && !state.program_status) {
            state.program_status = ExitStatus{std::nullopt, message.value};
        } else if (message.kind == Message::Member && attached) {
            // Members that have ended are of no more use, and their numbers may name other processes.
            std::erase_if(state.members, [](const auto& member) {
                return detail::poll_readable(member.second.get(), 0).value_or(true);
            });
            state.members.emplace_back(static_cast<pid_t>(message.value), std::move(attached));
        }
    }
}

// Once the kill deadline has passed, the host kills what it finds of the tree, the supervisor with it,
// and answers -1; before it, answers the milliseconds left; without a kill begun, -1. The caller holds
// the lock.
int enforce_kill_deadline_locked(detail::ChildState& state) {
    if (!state.kill_deadline) return -1;
    if (Clock::now() < *state.kill_deadline) return std::max(ms_until(*state.kill_deadline), 1);
    state.kill_deadline.reset();
    detail::kill_found_tree_locked(state);
    return -1;
}

void take_wake_up(int event) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto taken = ::read(event, &count, sizeof count);
}

}  // namespace

void detail::begin_supervisor_kill_locked(ChildState& state) {
    // Asked once for each kill: a second request while the first is pending changes nothing.
    if (state.kill_deadline) return;
    Message kill{Message::Kill, 0};
    // Never waits: a supervisor that doesn't read (a stopped one) leaves the request queued, and the
    // deadline decides. One that has already ended has closed its end; the send then fails, which is fine.
    while (::send(state.control.get(), &kill, sizeof kill, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
    state.kill_deadline = Clock::now() + kKillAnswer;
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(state.kill_begun.get(), &one, sizeof one);
}

void detail::wait_for_supervisor_kill_locked(ChildState& state) {
    // The supervisor ends only once every process below it has ended and been reaped. Its reports are
    // taken meanwhile, so that it never waits on a full socket.
    const auto deadline = state.kill_deadline.value_or(Clock::now() + kKillAnswer);
    for (;;) {
        pollfd entries[2] = {{state.pidfd.get(), POLLIN, 0}, {state.control_ended ? -1 : state.control.get(), POLLIN, 0}};
        int ready = ::poll(entries, 2, ms_until(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || entries[0].revents != 0) break;
        take_reports_locked(state);
    }
    take_reports_locked(state);
    state.kill_deadline.reset();
}

Result<SupervisedChild> spawn_supervised(const Command& command, const std::filesystem::path& supervisor) {
    if (command.in != Stdio::Null) return fail("A supervised program's standard input must be the null device");
    TRY_STATUS(detail::check_command(command));
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return fail(last_os_text());
    UniqueFd host_end(ends[0]), helper_end(ends[1]);
    UniqueFd kill_begun(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!kill_begun) return fail(last_os_text());

    Command helper = command;
    helper.program = supervisor.string();
    helper.args.insert(helper.args.begin(), command.program);
    Child child = TRY(detail::spawn_with_stdin(helper, helper_end.get()));
    helper_end.reset();

    // Until the supervisor has answered, the child is killed as any other if this fails.
    Message answer{};
    UniqueFd attached;
    bool answered = readable_within(host_end.get(), kStartAnswerMs) &&
                    receive(host_end.get(), false, answer, attached) == Received::Message;
    if (!answered || answer.kind != Message::Started) {
        if (answered && answer.kind == Message::Failed) return fail(os_text(answer.value));
        return fail("The supervisor didn't start the program");
    }
    child.m_state->control = std::move(host_end);
    child.m_state->kill_begun = std::move(kill_begun);
    return SupervisedChild(std::move(child), static_cast<pid_t>(answer.value));
}

Result<ExitStatus> SupervisedChild::wait() {
    detail::ChildState& state = *m_supervisor.m_state;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard lock(state.mutex);
            take_reports_locked(state);
            if (state.program_status) return *state.program_status;
            if (state.control_ended || state.reaped) break;
            timeout = enforce_kill_deadline_locked(state);
        }
        pollfd entries[2] = {{state.control.get(), POLLIN, 0}, {state.kill_begun.get(), POLLIN, 0}};
        if (::poll(entries, 2, timeout) < 0 && errno != EINTR) return fail(last_os_text());
        if (entries[1].revents != 0) take_wake_up(state.kill_begun.get());
    }
    // The supervisor ended without telling how the program ended: it was killed from outside, or by the
    // host after it stopped answering. What it left of the tree is killed before anything else happens.
    TRY_STATUS(m_supervisor.wait_exited());
    std::lock_guard lock(state.mutex);
    if (state.reaped) return *state.status;
    detail::kill_found_tree_locked(state);
    return detail::exit_status_unreaped(state);
}

bool SupervisedChild::wait_tree(int stop_fd) {
    detail::ChildState& state = *m_supervisor.m_state;
    for (;;) {
        int timeout = -1;
        int control = -1;
        {
            std::lock_guard lock(state.mutex);
            if (state.reaped) return true;
            take_reports_locked(state);
            timeout = enforce_kill_deadline_locked(state);
            if (!state.control_ended) control = state.control.get();
        }
        pollfd entries[4] = {{state.pidfd.get(), POLLIN, 0},
                             {state.kill_begun.get(), POLLIN, 0},
                             {control, POLLIN, 0},
                             {stop_fd, POLLIN, 0}};
        int ready = ::poll(entries, 4, timeout);
        if (ready < 0 && errno != EINTR) return false;
        if (ready < 0) continue;
        if (entries[0].revents != 0) {
            {
                // The supervisor normally ends with the last process of the tree; killed from outside, it
                // may have left some running, which end before it is reaped.
                std::lock_guard lock(state.mutex);
                take_reports_locked(state);
                if (!state.reaped) detail::kill_found_tree_locked(state);
            }
            return m_supervisor.wait().has_value();
        }
        if (entries[3].revents != 0) return false;
        if (entries[1].revents != 0) take_wake_up(state.kill_begun.get());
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
