// Running a child to its end while reading both of its outputs.

#include "base/os_error.hpp"
#include "base/process/process.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace ombrix::process {

namespace {

using Clock = std::chrono::steady_clock;

// After a kill, whatever is still buffered in the pipes is read for at most this long; a process that
// escaped the kill and still holds a pipe open must not hold the caller too.
constexpr std::chrono::milliseconds kDrainAfterKill{2000};

int remaining_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Reads both pipes until they end or the deadline passes; answers false when the deadline passed first.
Result<bool> drain(UniqueFd& out, UniqueFd& err, std::string& out_text, std::string& err_text,
                   std::optional<Clock::time_point> deadline) {
    char buffer[8192];
    while (out || err) {
        pollfd entries[2];
        nfds_t count = 0;
        UniqueFd* owners[2];
        std::string* texts[2];
        if (out) {
            entries[count] = {out.get(), POLLIN, 0};
            owners[count] = &out;
            texts[count++] = &out_text;
        }
        if (err) {
            entries[count] = {err.get(), POLLIN, 0};
            owners[count] = &err;
            texts[count++] = &err_text;
        }
        int ready = ::poll(entries, count, remaining_ms(deadline));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail(last_os_text());
        }
        if (ready == 0) return false;
        for (nfds_t i = 0; i < count; ++i) {
            if (entries[i].revents == 0) continue;
            ssize_t size = ::read(owners[i]->get(), buffer, sizeof buffer);
            if (size < 0 && errno == EINTR) continue;
            if (size <= 0) owners[i]->reset();
            else texts[i]->append(buffer, static_cast<size_t>(size));
        }
    }
    return true;
}

}  // namespace

Result<Output> run_collect(Command command, std::optional<std::chrono::milliseconds> limit) {
    command.out = Stdio::Pipe;
    command.err = Stdio::Pipe;
    std::optional<Clock::time_point> deadline;
    if (limit) deadline = Clock::now() + *limit;

    Child child = TRY(spawn(command));
    UniqueFd out = child.take_stdout();
    UniqueFd err = child.take_stderr();
    Output output;

    bool in_time = TRY(drain(out, err, output.out, output.err, deadline));
    if (in_time) {
        // Both outputs ended; the child may still run a little longer after closing them.
        std::optional<ExitStatus> status;
        if (deadline) status = TRY(child.wait_for(std::chrono::milliseconds(remaining_ms(deadline))));
        else status = TRY(child.wait());
        if (status) {
            output.status = *status;
            return output;
        }
    }
    output.timed_out = true;
    child.kill_tree();
    TRY(drain(out, err, output.out, output.err, Clock::now() + kDrainAfterKill));
    output.status = TRY(child.wait());
    return output;
}

}  // namespace ombrix::process
