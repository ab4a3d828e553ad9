#include "src/simulator/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json/json.hpp"
#include "base/utf8/utf8.hpp"
#include "src/simulator/text.hpp"

namespace ombrix::simulator {

namespace {

constexpr std::string_view kWhatWentWrong = "* What went wrong:";
constexpr std::string_view kTry = "* Try:";
constexpr std::size_t kReadBlock = 8192;

// Files every complete line of `pending` and keeps the rest; at the end of the output the rest is the
// last line. The first `searched` bytes of `pending` are known to hold no line feed, so each byte is
// searched once however long its line grows. Answers false at the first line that isn't UTF-8.
bool file_lines(SimulatorOutput& output, std::string& pending, std::size_t& searched, bool at_end) {
    std::size_t start = 0;
    bool valid = true;
    while (start < pending.size()) {
        auto feed = pending.find('\n', std::max(start, searched));
        if (feed == std::string::npos && !at_end) break;
        std::string_view line(pending.data() + start, (feed == std::string::npos ? pending.size() : feed + 1) - start);
        start += line.size();
        if (!utf8::validate(line)) {
            valid = false;
            break;
        }
        if (line.ends_with('\n')) {
            line.remove_suffix(1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        output.handle_line(line);
    }
    pending.erase(0, start);
    // Only the line being cut is kept: the room a long line needed goes once it has been filed.
    if (pending.capacity() > 8 * kReadBlock && pending.size() < pending.capacity() / 4) pending.shrink_to_fit();
    searched = pending.size();
    return valid;
}

}  // namespace

void handle_simulator_line(OutputLines& lines, std::string_view line) {
    if (line.starts_with(kWhatWentWrong)) {
        lines.capturing = true;
        lines.captured.clear();
    } else if (line.starts_with(kTry)) {
        lines.capturing = false;
    } else if (lines.capturing && has_non_white_space(line) && lines.captured.size() < OutputLines::kCapturedLines) {
        lines.captured.emplace_back(line);
    }
    if (lines.tail.size() == OutputLines::kTailLines) lines.tail.pop_front();
    lines.tail.emplace_back(line);
}

std::vector<std::string> report_lines(const OutputLines& lines) {
    if (!lines.captured.empty()) return lines.captured;
    return {lines.tail.begin(), lines.tail.end()};
}

void SimulatorOutput::handle_line(std::string_view line) {
    std::lock_guard lock(m_mutex);
    handle_simulator_line(m_lines, line);
}

std::vector<std::string> SimulatorOutput::report() const {
    std::lock_guard lock(m_mutex);
    return report_lines(m_lines);
}

void SimulatorOutput::reader_started() {
    std::lock_guard lock(m_mutex);
    ++m_open_readers;
}

void SimulatorOutput::reader_ended() {
    {
        std::lock_guard lock(m_mutex);
        --m_open_readers;
    }
    m_readers_done.notify_all();
}

bool SimulatorOutput::wait_for_readers(std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_readers_done.wait_for(lock, limit, [this] { return m_open_readers == 0; });
}

void read_simulator_output(std::shared_ptr<SimulatorOutput> output, UniqueFd pipe, int stop_fd) {
    std::string pending;
    std::size_t searched = 0;
    bool collecting = true;
    auto stop_collecting = [&] {
        collecting = false;
        std::string().swap(pending);
        output->reader_ended();
    };
    char buffer[kReadBlock];
    for (;;) {
        pollfd entries[2] = {{pipe.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
        int ready = ::poll(entries, stop_fd >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (stop_fd >= 0 && entries[1].revents != 0) break;
        ssize_t size = ::read(pipe.get(), buffer, sizeof buffer);
        if (size < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (size == 0) {
            if (collecting) file_lines(*output, pending, searched, true);
            break;
        }
        // After a line that isn't UTF-8 nothing more is kept, but the pipe is still read to its end: a
        // closed pipe would kill the program at its next write.
        if (!collecting) continue;
        pending.append(buffer, static_cast<std::size_t>(size));
        if (!file_lines(*output, pending, searched, false)) stop_collecting();
    }
    pipe.reset();
    if (collecting) output->reader_ended();
}

std::string exit_payload(std::string_view path, bool stopped, bool success, const std::vector<std::string>& output) {
    // Written straight into one string of about the final size: a line may be many megabytes long.
    std::size_t size = path.size() + 64;
    for (const auto& line : output) size += line.size() + 3;
    std::string payload;
    payload.reserve(size);
    payload += R"({"path":)";
    json::write_string(payload, path);
    payload += stopped ? R"(,"stopped":true)" : R"(,"stopped":false)";
    payload += success ? R"(,"success":true)" : R"(,"success":false)";
    payload += R"(,"output":[)";
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (i > 0) payload += ',';
        json::write_string(payload, output[i]);
    }
    payload += "]}";
    return payload;
}

}  // namespace ombrix::simulator
