#pragma once
// What a process holds open, as another process of the same user sees it: each descriptor of
// /proc/<pid>/fd with its close-on-exec flag from fdinfo, and sockets resolved through the kernel's
// tables (/proc/<pid>/net/tcp, tcp6, unix) to their addresses. Tests use it to find the connections of
// a program in the children it started, and the processes of a tree.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::testing {

struct HeldDescriptor {
    int fd = -1;
    // The link text of /proc/<pid>/fd/<fd>: a path, "socket:[<inode>]", "pipe:[<inode>]", ...
    std::string target;
    bool close_on_exec = false;
    // For a socket found in the tables: "tcp" (IPv4 or IPv6) or "unix", with the local and remote
    // address ("127.0.0.1:8080", "[::1]:22"); a Unix socket's local address is its path, which an
    // accepted connection shares with its listener.
    std::string kind;
    std::string local;
    std::string remote;
    std::uint16_t remote_port = 0;

    std::string text() const {
        std::string out = std::to_string(fd) + " -> " + target;
        if (!kind.empty()) out += " (" + kind + " " + local + (remote.empty() ? "" : " -> " + remote) + ")";
        return out;
    }
};

namespace descriptors_detail {

inline std::string proc(pid_t pid, const std::string& rest) { return "/proc/" + std::to_string(pid) + "/" + rest; }

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6), as the tcp tables write addresses.
inline std::pair<std::string, std::uint16_t> tcp_address(const std::string& text) {
    auto colon = text.find(':');
    std::string host = text.substr(0, colon);
    auto port = static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1), nullptr, 16));
    char printed[INET6_ADDRSTRLEN] = {};
    if (host.size() == 8) {
        in_addr address{static_cast<in_addr_t>(std::stoul(host, nullptr, 16))};
        inet_ntop(AF_INET, &address, printed, sizeof printed);
        return {std::string(printed) + ":" + std::to_string(port), port};
    }
    in6_addr address{};
    for (int word = 0; word < 4; ++word) {
        auto value = static_cast<std::uint32_t>(std::stoul(host.substr(word * 8, 8), nullptr, 16));
        std::memcpy(&address.s6_addr[word * 4], &value, 4);
    }
    inet_ntop(AF_INET6, &address, printed, sizeof printed);
    return {"[" + std::string(printed) + "]:" + std::to_string(port), port};
}

struct SocketEntry {
    std::string kind, local, remote;
    std::uint16_t remote_port = 0;
};

// The sockets of the process's network namespace by inode.
inline std::map<std::string, SocketEntry> socket_table(pid_t pid) {
    std::map<std::string, SocketEntry> table;
    for (const char* name : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(proc(pid, name));
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            auto [remote_text, remote_port] = tcp_address(remote);
            table[inode] = {"tcp", tcp_address(local).first, remote_port ? remote_text : "", remote_port};
        }
    }
    std::ifstream in(proc(pid, "net/unix"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string number, references, protocol, flags, type, state, inode, path;
        if (!(fields >> number >> references >> protocol >> flags >> type >> state >> inode)) continue;
        fields >> path;
        table[inode] = {"unix", path, "", 0};
    }
    return table;
}

}  // namespace descriptors_detail

// The descriptors the process holds now; empty once it has ended.
inline std::vector<HeldDescriptor> held_descriptors(pid_t pid) {
    namespace d = descriptors_detail;
    const auto sockets = d::socket_table(pid);
    std::vector<HeldDescriptor> held;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(d::proc(pid, "fd"), error)) {
        HeldDescriptor descriptor;
        descriptor.fd = std::atoi(entry.path().filename().c_str());
        descriptor.target = std::filesystem::read_symlink(entry.path(), error).string();
        if (error) continue;
        std::ifstream info(d::proc(pid, "fdinfo/" + std::to_string(descriptor.fd)));
        for (std::string line; std::getline(info, line);)
            if (line.starts_with("flags:")) descriptor.close_on_exec = (std::stoul(line.substr(6), nullptr, 8) & O_CLOEXEC) != 0;
        if (descriptor.target.starts_with("socket:[")) {
            auto inode = descriptor.target.substr(8, descriptor.target.size() - 9);
            if (auto it = sockets.find(inode); it != sockets.end()) {
                descriptor.kind = it->second.kind;
                descriptor.local = it->second.local;
                descriptor.remote = it->second.remote;
                descriptor.remote_port = it->second.remote_port;
            }
        }
        held.push_back(std::move(descriptor));
    }
    return held;
}

// The processes below the given one, children and their children, as they are now.
inline std::vector<pid_t> descendants(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // The parent is the second field after the command name, which may hold spaces and brackets.
        std::istringstream rest(stat.substr(stat.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent) children.emplace(parent, std::stoi(name));
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        pid_t next = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(next);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// Whether the process still runs; one that has ended and waits to be reaped does not.
inline bool process_runs(pid_t pid) {
    std::ifstream in(descriptors_detail::proc(pid, "stat"));
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Whether `holder` holds a pidfd that names `target` (its fdinfo says "Pid:" and the number).
inline bool holds_pidfd_of(pid_t holder, pid_t target) {
    std::error_code error;
    const std::string wanted = "Pid:\t" + std::to_string(target);
    for (const auto& entry : std::filesystem::directory_iterator(descriptors_detail::proc(holder, "fdinfo"), error)) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);)
            if (line == wanted) return true;
    }
    return false;
}

// The parent of the process, from /proc/<pid>/stat; 0 once it has ended.
inline pid_t parent_of(pid_t pid) {
    std::ifstream in(descriptors_detail::proc(pid, "stat"));
    std::string stat;
    if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return 0;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The process's command name, as /proc/<pid>/comm gives it.
inline std::string process_name(pid_t pid) {
    std::ifstream in(descriptors_detail::proc(pid, "comm"));
    std::string name;
    std::getline(in, name);
    return name;
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when the process is gone.
inline long status_kib(pid_t pid, std::string_view field) {
    std::ifstream in(descriptors_detail::proc(pid, "status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    return 0;
}

// The web engine's processes that show pages, as /proc names them (the name cut at 15 bytes).
inline constexpr std::string_view kWebProcessName = "WebKitWebProces";

// The program's processes that show pages.
inline std::vector<pid_t> web_processes(pid_t program) {
    std::vector<pid_t> found;
    for (pid_t pid : descendants(program))
        if (process_name(pid) == kWebProcessName && process_runs(pid)) found.push_back(pid);
    return found;
}

}  // namespace ombrix::testing
