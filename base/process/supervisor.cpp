// The supervisor: a small process between the host and a program, which owns the program's whole tree.
//
// It makes itself a child subreaper before it starts the program, so a process of the tree whose parent
// ends is adopted by the supervisor rather than by init, also one that forks twice and calls setsid to
// leave the program's session. Every process of the tree thus stays the supervisor's descendant, and
// the kill walks down from the supervisor itself. It signals only processes it has seen alive below
// itself: its own children, whose numbers stay theirs until it reaps them, and deeper ones through a
// pidfd opened before a second look confirms them (see stop_tree_members).
//
// It tells the host when the program has started and how it ended, then stays while anything of the
// tree runs, so that what the program left running can still be killed. It hands the host a pidfd of
// each of its children soon after it has them (the program, and each process it adopts), so that the
// host can end the tree should the supervisor itself be killed. It kills the tree and ends when
// the host asks, when the host's end of the control socket closes (however the host ended), and on
// SIGTERM, SIGINT or SIGHUP. It holds no descriptor of the program's output, so the output pipes end
// with the last process of the tree that holds them.

#include "base/process/child_state.hpp"
#include "base/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

extern char** environ;

namespace ombrix::process {

namespace {

using Message = detail::SupervisorMessage;

// How long the kill waits for the killed children to end before it looks for the tree again.
constexpr int kKillRoundMs = 100;
// How often the supervisor looks for children it adopted, besides each time a child of its own ended.
constexpr int kAdoptionLookMs = 100;

void send_message(int control, Message message) {
    while (::send(control, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

// Sends a Member message with the pidfd attached, without waiting: answers false when the host's end is
// full for now, true when it went (or the host is gone, which the control socket tells anyway).
bool send_member(int control, pid_t pid, int pidfd) {
    Message message{Message::Member, static_cast<std::int32_t>(pid)};
    iovec data{&message, sizeof message};
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    header.msg_iov = &data;
    header.msg_iovlen = 1;
    header.msg_control = space;
    header.msg_controllen = sizeof space;
    cmsghdr* part = CMSG_FIRSTHDR(&header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &pidfd, sizeof pidfd);
    for (;;) {
        if (::sendmsg(control, &header, MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return true;
        if (errno == EINTR) continue;
        return errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOBUFS;
    }
}

class Supervisor {
public:
    Supervisor(int control, int signals, pid_t program) : m_control(control), m_signals(signals), m_program(program) {}

    // Serves the host until the tree has ended or has been killed; answers the exit code.
    int run() {
        for (;;) {
            report_children();
            pollfd entries[2] = {{m_control, POLLIN, 0}, {m_signals, POLLIN, 0}};
            if (::poll(entries, 2, kAdoptionLookMs) < 0) {
                if (errno == EINTR) continue;
                kill_all();
                return 1;
            }
            if (entries[1].revents != 0) {
                if (take_signals()) {
                    kill_all();
                    return 0;
                }
                if (!reap() && m_program_ended) return 0;
            }
            if (entries[0].revents != 0) {
                // A kill request, the end of the socket or a failure on it: the tree ends in each case.
                Message message{};
                if (::recv(m_control, &message, sizeof message, MSG_DONTWAIT) < 0 && (errno == EINTR || errno == EAGAIN))
                    continue;
                kill_all();
                return 0;
            }
        }
    }

private:
    // Hands the host a pidfd of each child it hasn't been told of yet. Only this thread reaps, so a
    // child listed stays this process's child, its number its own, until the pidfd is open.
    void report_children() {
        for (pid_t pid : detail::children_of(::getpid())) {
            if (m_reported.contains(pid)) continue;
            UniqueFd pidfd(detail::pidfd_open(pid));
            if (!pidfd) continue;
            // The rest wait for the next look once the host's end is full.
            if (!send_member(m_control, pid, pidfd.get())) return;
            m_reported.insert(pid);
        }
    }

    // Empties the signal descriptor; answers whether a termination signal was among the signals.
    bool take_signals() {
        bool terminate = false;
        signalfd_siginfo info{};
        while (::read(m_signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGCHLD) terminate = true;
        }
        return terminate;
    }

    // Reaps every child that has ended, telling the host when the program is among them. Answers
    // whether any child is left.
    bool reap() {
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0) {
                if (errno == EINTR) continue;
                return errno != ECHILD;
            }
            if (info.si_pid == 0) return true;
            m_reported.erase(info.si_pid);
            if (info.si_pid == m_program && !m_program_ended) {
                m_program_ended = true;
                bool exited = info.si_code == CLD_EXITED;
                send_message(m_control, {exited ? Message::Exited : Message::Signaled, info.si_status});
            }
        }
    }

    // Kills every process below the supervisor and reaps them all. Each round stops the whole tree
    // before killing it, so that nothing can start a new process meanwhile; a process adopted after a
    // round (its parent was killed) is found by the next.
    void kill_all() {
        for (;;) {
            auto members = detail::stop_tree_members(::getpid(), false, false);
            for (auto& [pid, pidfd] : members) detail::pidfd_send_signal(pidfd.get(), SIGKILL);
            if (!reap()) return;
            pollfd entry{m_signals, POLLIN, 0};
            if (::poll(&entry, 1, kKillRoundMs) > 0) take_signals();
        }
    }

    int m_control;
    int m_signals;
    pid_t m_program;
    bool m_program_ended = false;
    // The children the host has been told of.
    std::set<pid_t> m_reported;
};

}  // namespace

int run_supervisor(int argc, char** argv) {
    int type = 0;
    socklen_t length = sizeof type;
    if (argc < 2 || ::getsockopt(0, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_SEQPACKET) {
        std::fputs("ombrix-supervisor: started by the program only, with its control socket as standard input\n",
                   stderr);
        return 2;
    }
    int control = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (control < 0 || null < 0 || ::dup2(null, 0) < 0) {
        if (control >= 0) send_message(control, {Message::Failed, errno});
        return 127;
    }
    auto failed = [&](int error) {
        send_message(control, {Message::Failed, error});
        return 127;
    };

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return failed(errno);
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
    if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) return failed(errno);
    int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) return failed(errno);

    auto program = detail::resolve_program(argv[1]);
    if (!program) return failed(program.error());
    detail::ChildSetup setup;
    setup.program = program->c_str();
    setup.argv = argv + 1;
    setup.envp = environ;
    // A group of its own, so that a signal the program sends to its group never reaches the supervisor.
    setup.group = Group::NewGroup;
    auto started = detail::start_child(setup);
    if (!started) return failed(started.error());

    // The output pipes must end with the tree, not with the supervisor.
    ::dup2(null, 1);
    ::dup2(null, 2);
    send_message(control, {Message::Started, started->pid});
    return Supervisor(control, signals, started->pid).run();
}

}  // namespace ombrix::process
