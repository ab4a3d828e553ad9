#pragma once
// Folders and an X server of a process's own, in place of the user's. The entry point of every test
// executable sets both up before any test runs, and every benchmark gets the folders before its main
// runs, so that none of them reads or writes the real user's files and no two tests meet through those
// files or a display. Every child they start inherits both through the environment.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "base/folders/folders.hpp"
#include "tests/support/limits.hpp"

namespace ombrix::testing {

namespace detail {

// Through the system calls: the C library's header for them lacks C linkage here.
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int pidfd_send_signal(int pidfd, int signal) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0)); }

[[noreturn]] inline void give_up(const std::string& why) {
    std::cerr << "set-up: " << why << '\n';
    std::exit(2);
}

}  // namespace detail

namespace fs = std::filesystem;

// A private folder (0700) under the temporary folder that holds every per-user folder of the process,
// removed with its content when the process ends.
class PrivateHome {
public:
    PrivateHome() {
        std::string pattern = (fs::temp_directory_path() / "ombrix-test-home-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) detail::give_up("couldn't create a temporary home: " + std::string(std::strerror(errno)));
        m_root = pattern;
        fs::path home = m_root / "home";
        fs::path runtime = m_root / "run";
        for (const fs::path& folder : {home, runtime}) {
            if (::mkdir(folder.c_str(), 0700) != 0) detail::give_up("couldn't create " + folder.string());
        }
        set("HOME", home);
        set(ombrix::folders::kTestHomeVariable, home);
        set("XDG_CONFIG_HOME", home / ".config");
        set("XDG_DATA_HOME", home / ".local/share");
        set("XDG_CACHE_HOME", home / ".cache");
        set("XDG_STATE_HOME", home / ".local/state");
        set("XDG_RUNTIME_DIR", runtime);
        ::unsetenv("XDG_DOCUMENTS_DIR");
        ::unsetenv("OMBRIX_RUNTIME_DIR");
        // No session bus is reachable (the address names a socket that no one serves, which also keeps
        // the bus library from launching one), and settings stay in memory: neither can carry a test's
        // writes to the user's own services and files.
        set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "no-bus").string());
        set("GSETTINGS_BACKEND", "memory");
        set("NO_AT_BRIDGE", "1");
    }
    ~PrivateHome() {
        // A child forked by a test that ends through exit() leaves the folder to its parent.
        if (::getpid() != m_owner) return;
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const fs::path& root() const { return m_root; }

private:
    static void set(const char* name, const fs::path& value) { ::setenv(name, value.c_str(), 1); }

    pid_t m_owner = ::getpid();
    fs::path m_root;
};

// An Xvfb server that only this process and its children reach: it picks a free display number itself
// (-displayfd, so two servers starting at once cannot take the same one), admits only clients holding
// the cookie of an authority file in the private home, and ends with the process, even when the
// process dies (the parent-death signal).
class PrivateDisplay {
public:
    explicit PrivateDisplay(const fs::path& folder) {
        fs::path authority = folder / "Xauthority";
        write_authority(authority);
        fs::path log = folder / "Xvfb.log";
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) detail::give_up("couldn't create a pipe for Xvfb");
        pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0) detail::give_up("couldn't start Xvfb: " + std::string(std::strerror(errno)));
        if (m_pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent) ::_exit(127);
            // The write end becomes descriptor 3 without close-on-exec; everything else stays closed.
            if (ready[1] == 3) ::fcntl(3, F_SETFD, 0);
            else if (::dup2(ready[1], 3) != 3) ::_exit(127);
            int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (out < 0 || in < 0 || ::dup2(in, 0) != 0 || ::dup2(out, 1) != 1 || ::dup2(out, 2) != 2) ::_exit(127);
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-auth", authority.c_str(), "-nolisten", "tcp", "-noreset",
                     "-screen", "0", "1920x1080x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Signals go through the descriptor, so they can never reach another process that took the id.
        m_pidfd = detail::pidfd_open(m_pid);
        if (m_pidfd < 0) detail::give_up("couldn't watch Xvfb: " + std::string(std::strerror(errno)));
        ::close(ready[1]);
        std::optional<std::string> number = read_display_number(ready[0]);
        ::close(ready[0]);
        if (!number) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            stop();
            detail::give_up("Xvfb did not start:\n" + text);
        }
        ::setenv("DISPLAY", (":" + *number).c_str(), 1);
        ::setenv("XAUTHORITY", authority.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        ::setenv("GDK_BACKEND", "x11", 1);
    }
    ~PrivateDisplay() { stop(); }
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

private:
    // The server starts in well under a second on an idle machine; the bound on work leaves room for a
    // machine loaded many times over.
    static constexpr auto kStartLimit = kWorkLimit;
    static constexpr auto kStopLimit = std::chrono::seconds(30);

    // One entry for any address and any display number: the MIT-MAGIC-COOKIE-1 of 16 random bytes.
    static void write_authority(const fs::path& file) {
        unsigned char cookie[16];
        if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) detail::give_up("no random bytes");
        std::string entry;
        auto counted = [&](std::string_view bytes) {
            entry += static_cast<char>(bytes.size() >> 8);
            entry += static_cast<char>(bytes.size() & 0xff);
            entry += bytes;
        };
        entry += "\xff\xff";  // FamilyWild
        counted("");
        counted("");
        counted("MIT-MAGIC-COOKIE-1");
        counted(std::string_view(reinterpret_cast<const char*>(cookie), sizeof cookie));
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || ::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
            detail::give_up("couldn't write " + file.string());
        ::close(fd);
    }

    // The display number the server writes, with a newline, once it accepts connections.
    std::optional<std::string> read_display_number(int fd) {
        auto deadline = std::chrono::steady_clock::now() + kStartLimit;
        std::string text;
        while (text.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero()) return std::nullopt;
            pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
            int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return std::nullopt;
            char buffer[32];
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            text.append(buffer, static_cast<size_t>(got));
            if (text.size() > 16) return std::nullopt;
        }
        text.resize(text.find('\n'));
        if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        return text;
    }

    // Ends the server and reaps it; a server that ignores the ending signal is killed.
    void stop() {
        if (m_pidfd < 0 || ::getpid() != m_owner) return;
        detail::pidfd_send_signal(m_pidfd, SIGTERM);
        pollfd entry{.fd = m_pidfd, .events = POLLIN, .revents = 0};
        int ended;
        do ended = ::poll(&entry, 1, static_cast<int>(std::chrono::milliseconds(kStopLimit).count()));
        while (ended < 0 && errno == EINTR);
        if (ended <= 0) detail::pidfd_send_signal(m_pidfd, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_pidfd);
        m_pidfd = -1;
    }

    pid_t m_owner = ::getpid();
    pid_t m_pid = -1;
    int m_pidfd = -1;
};

}  // namespace ombrix::testing
