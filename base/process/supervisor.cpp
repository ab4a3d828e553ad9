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
// tree runs, so that what the program left running can still be killed. It kills the tree and ends when
// the host asks, when the host's end of the control socket closes (however the host ended), and on
// SIGTERM, SIGINT or SIGHUP. It holds no descriptor of the program's output, so the output pipes end
// with the last process of the tree that holds them.

#include "base/process/child_state.hpp"
#include "base/process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace ombrix::process {

namespace {

using Message = detail::SupervisorMessage;

// How long the kill waits for the killed children to end before it looks for the tree again.
constexpr int kKillRoundMs = 100;

void send_message(int control, Message message) {
    while (::send(control, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

class Supervisor {
public:
    Supervisor(int control, int signals, pid_t program) : m_control(control), m_signals(signals), m_program(program) {}

    // Serves the host until the tree has ended or has been killed; answers the exit code.
    int run() {
        for (;;) {
            pollfd entries[2] = {{m_control, POLLIN, 0}, {m_signals, POLLIN, 0}};
            if (::poll(entries, 2, -1) < 0) {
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

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t signal_set;
    sigemptyset(&signal_set);
    ::posix_spawnattr_setsigmask(&attributes, &signal_set);
    sigfillset(&signal_set);
    ::posix_spawnattr_setsigdefault(&attributes, &signal_set);
    // A group of its own, so that a signal the program sends to its group never reaches the supervisor.
    ::posix_spawnattr_setpgroup(&attributes, 0);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t program = -1;
    int error = ::posix_spawnp(&program, argv[1], &actions, &attributes, argv + 1, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (error != 0) return failed(error);

    // The output pipes must end with the tree, not with the supervisor.
    ::dup2(null, 1);
    ::dup2(null, 2);
    send_message(control, {Message::Started, program});
    return Supervisor(control, signals, program).run();
}

}  // namespace ombrix::process
