#include "base/process/standard_streams.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

namespace ombrix::process {

namespace {

// Bit n: descriptor n was closed at start. Written once, before any thread of the program exists.
unsigned g_closed_at_start = 0;

}  // namespace

void prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        g_closed_at_start |= 1u << fd;
        // The lowest free number is this one, since those below it are open by now. Without /dev/null
        // (a bare container) the number stays free; nothing better can stand in for it.
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool closed_at_start(int fd) { return fd >= 0 && fd <= 2 && (g_closed_at_start & (1u << fd)) != 0; }

void write_error_text(std::string_view text) {
    // One writer at a time: two that both saw room for a piece would otherwise both write, and the
    // second could wait for a reader that never reads.
    static std::mutex writing;
    std::lock_guard lock(writing);
    while (!text.empty()) {
        // Only what the descriptor takes now: a pipe that says it has room takes PIPE_BUF bytes without
        // waiting, so the text goes in pieces of that size for as long as there is room.
        pollfd ready{STDERR_FILENO, POLLOUT, 0};
        int polled = ::poll(&ready, 1, 0);
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0 || (ready.revents & POLLOUT) == 0) return;
        ssize_t n = ::write(STDERR_FILENO, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ombrix::process
