#include "src/agent/bridge/launch.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <string>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace ombrix::agent::bridge {

namespace {

// Runs in the forked children: only async-signal-safe calls from here on.
[[noreturn]] void run_grandchild(const char* path, int report) {
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) {
        int error = errno;
        (void)!::write(report, &error, sizeof error);
        ::_exit(127);
    }
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (report != 3) {
        ::dup2(report, 3);
        ::fcntl(3, F_SETFD, FD_CLOEXEC);
        report = 3;
    }
    ::close_range(4, ~0U, 0);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    ::execv(path, argv);
    int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Status start_desktop_program() {
    std::array<char, PATH_MAX> buffer{};
    ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length < 0) return fail(fmt::format("Couldn't open Divude: {}", last_os_text()));
    return start_detached(std::string(buffer.data(), static_cast<size_t>(length)));
}

Status start_detached(const std::string& path) {

    // The grandchild reports a failed start through this pipe; a successful exec closes it.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return fail(fmt::format("Couldn't open Divude: {}", last_os_text()));
    pid_t child = ::fork();
    if (child < 0) {
        int error = errno;
        ::close(pipe[0]);
        ::close(pipe[1]);
        return fail(fmt::format("Couldn't open Divude: {}", os_text(error)));
    }
    if (child == 0) {
        // The middle process starts a new session and leaves at once, so the program is nobody's
        // child here and outlives the console.
        ::close(pipe[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild < 0) {
            int error = errno;
            (void)!::write(pipe[1], &error, sizeof error);
            ::_exit(127);
        }
        if (grandchild == 0) run_grandchild(path.c_str(), pipe[1]);
        ::_exit(0);
    }
    ::close(pipe[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    while ((got = ::read(pipe[0], &error, sizeof error)) < 0 && errno == EINTR) {
    }
    ::close(pipe[0]);
    if (got == static_cast<ssize_t>(sizeof error)) return fail(fmt::format("Couldn't open Divude: {}", os_text(error)));
    return {};
}

}  // namespace ombrix::agent::bridge
