// Killing a child together with everything it started.
//
// Without control groups there is no single handle on a tree of processes, so the tree is first frozen
// and then killed: the child's group gets SIGSTOP at once, then /proc is walked for every process whose
// parent is already in the tree or that shares the child's group or session, and each one found is
// stopped in turn. A stopped process cannot start another, so the walk ends once a round finds nothing
// new. Only then does everything get SIGKILL.
//
// No signal ever goes to a bare process number that might have been reused. The child itself is
// signalled through its pidfd. Its group and session numbers are used only while the child is unreaped
// (the caller holds the lock that reaping takes), which keeps the kernel from giving them out again.
// Every other process is signalled through a pidfd opened on it, and only after a second look at /proc
// taken after the pidfd was opened shows it still belongs to the tree; if the number had been reused in
// between, the pidfd names the process that ended, and signalling it does nothing.

#include "base/process/child_state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace ombrix::process::detail {

namespace {

struct StatFields {
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// Reads the parent, group and session of a process from /proc/<pid>/stat.
std::optional<StatFields> read_stat(pid_t pid) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    char buffer[1024];
    ssize_t size = ::read(fd.get(), buffer, sizeof buffer - 1);
    if (size <= 0) return std::nullopt;
    std::string_view text(buffer, static_cast<size_t>(size));
    // The command name in parentheses may itself hold spaces and parentheses; the fields follow the last ')'.
    auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    text.remove_prefix(close + 1);
    // " S ppid pgrp session ..."
    int values[3];
    int field = 0;
    size_t position = 0;
    for (int index = 0; index < 4 && position < text.size(); ++index) {
        while (position < text.size() && text[position] == ' ') ++position;
        size_t end = text.find(' ', position);
        if (end == std::string_view::npos) end = text.size();
        if (index > 0) {
            auto [ptr, error] = std::from_chars(text.data() + position, text.data() + end, values[field]);
            if (error != std::errc()) return std::nullopt;
            ++field;
        }
        position = end;
    }
    if (field != 3) return std::nullopt;
    return StatFields{values[0], values[1], values[2]};
}

template <class Visit>
void for_each_process(Visit&& visit) {
    DIR* folder = ::opendir("/proc");
    if (!folder) return;
    while (dirent* entry = ::readdir(folder)) {
        int pid = 0;
        const char* name = entry->d_name;
        auto [ptr, error] = std::from_chars(name, name + std::char_traits<char>::length(name), pid);
        if (error != std::errc() || *ptr != '\0' || pid <= 0) continue;
        visit(static_cast<pid_t>(pid));
    }
    ::closedir(folder);
}

// Bounds the walk even if processes keep appearing faster than they can be stopped.
constexpr int kMaxRounds = 64;

}  // namespace

std::map<pid_t, UniqueFd> stop_tree_members(pid_t root, bool by_group, bool by_session,
                                            const std::vector<pid_t>& more_roots) {
    const pid_t self = ::getpid();
    std::set<pid_t> in_tree{root};
    in_tree.insert(more_roots.begin(), more_roots.end());
    std::map<pid_t, UniqueFd> members;

    auto belongs = [&](const StatFields& fields) {
        return in_tree.contains(fields.parent) || (by_group && fields.group == root) ||
               (by_session && fields.session == root);
    };

    for (int round = 0; round < kMaxRounds; ++round) {
        bool found = false;
        for_each_process([&](pid_t pid) {
            if (in_tree.contains(pid) || pid == self) return;
            auto fields = read_stat(pid);
            if (!fields || !belongs(*fields)) return;
            UniqueFd pidfd(pidfd_open(pid));
            if (!pidfd) return;
            auto again = read_stat(pid);
            if (!again || !belongs(*again)) return;
            pidfd_send_signal(pidfd.get(), SIGSTOP);
            in_tree.insert(pid);
            members.emplace(pid, std::move(pidfd));
            found = true;
        });
        if (!found) break;
    }
    return members;
}

std::vector<pid_t> children_of(pid_t parent) {
    std::vector<pid_t> children;
    // The kernel's list of the children of the process's main thread: all of them for a process with one
    // thread, such as the supervisor. Where the kernel keeps no such list, every process is looked at.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(parent), static_cast<int>(parent));
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        for_each_process([&](pid_t pid) {
            auto fields = read_stat(pid);
            if (fields && fields->parent == parent) children.push_back(pid);
        });
        return children;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t size = ::read(fd.get(), buffer, sizeof buffer);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) break;
        text.append(buffer, static_cast<size_t>(size));
    }
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        int pid = 0;
        auto [next, error] = std::from_chars(at, end, pid);
        if (error == std::errc() && pid > 0) children.push_back(static_cast<pid_t>(pid));
        at = error == std::errc() ? next + 1 : at + 1;
    }
    return children;
}

void kill_found_tree_locked(ChildState& state) {
    const pid_t leader = state.pid;
    const bool own_group = state.group != Group::Inherit;
    const bool own_session = state.group == Group::NewSession;

    pidfd_send_signal(state.pidfd.get(), SIGSTOP);
    if (own_group) ::kill(-leader, SIGSTOP);
    // The processes a supervisor reported are stopped through their pidfds; the walk goes on below each
    // one that is still alive after that, whose number then stays its own.
    std::vector<pid_t> roots;
    for (auto& [pid, pidfd] : state.members) {
        pidfd_send_signal(pidfd.get(), SIGSTOP);
        if (!poll_readable(pidfd.get(), 0).value_or(true)) roots.push_back(pid);
    }
    auto descendants = stop_tree_members(leader, own_group, own_session, roots);
    if (own_group) ::kill(-leader, SIGKILL);
    pidfd_send_signal(state.pidfd.get(), SIGKILL);
    for (auto& [pid, pidfd] : state.members) pidfd_send_signal(pidfd.get(), SIGKILL);
    for (auto& [pid, pidfd] : descendants) pidfd_send_signal(pidfd.get(), SIGKILL);
}

void kill_tree_locked(ChildState& state) {
    // A supervised child's tree is killed by its supervisor, which finds every descendant however it
    // left its session. The host's own kill still runs, and finds nothing, unless the supervisor failed
    // to end in time or was gone already.
    if (state.control) {
        begin_supervisor_kill_locked(state);
        wait_for_supervisor_kill_locked(state);
    }
    kill_found_tree_locked(state);
}

}  // namespace ombrix::process::detail
