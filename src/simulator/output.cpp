#include "src/simulator/output.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/json/json.hpp"
#include "base/utf8/utf8.hpp"
#include "src/simulator/text.hpp"

namespace ombrix::simulator {

namespace {

constexpr std::string_view kWhatWentWrong = "* What went wrong:";
constexpr std::string_view kTry = "* Try:";
constexpr std::size_t kReadBlock = 8192;

// Cuts the bytes of one pipe into lines as they arrive. Each byte is searched for a line feed once and
// checked as UTF-8 once, whatever the length of its line, so a line costs its length and little of it
// is left to do when the line feed comes. Only the line being cut is kept.
class LineCutter {
public:
    // Files every line that the bytes complete; false at the first line that isn't UTF-8, which is
    // known as soon as its first bad sequence has arrived.
    bool add(SimulatorOutput& output, std::string_view bytes) {
        while (!bytes.empty()) {
            auto feed = bytes.find('\n');
            if (feed == std::string_view::npos) {
                m_pending.append(bytes);
                return check_pending(false);
            }
            std::string_view rest = bytes.substr(0, feed);
            bytes.remove_prefix(feed + 1);
            if (m_pending.empty()) {
                // The whole line is in this block: filed straight from it.
                if (utf8::find_error(rest)) return false;
                if (rest.ends_with('\r')) rest.remove_suffix(1);
                output.handle_line(std::string(rest));
                continue;
            }
            m_pending.append(rest);
            if (!check_pending(true)) return false;
            if (m_pending.ends_with('\r')) m_pending.pop_back();
            file_pending(output);
        }
        return true;
    }

    // At the end of the output, the bytes after the last line feed form the last line.
    bool finish(SimulatorOutput& output) {
        if (m_pending.empty()) return true;
        if (!check_pending(true)) return false;
        file_pending(output);
        return true;
    }

private:
    // Checks the bytes not checked yet. A sequence cut off at the end of an unfinished line waits for
    // the rest; in a complete line it is an error.
    bool check_pending(bool complete) {
        auto error = utf8::find_error(std::string_view(m_pending).substr(m_checked));
        if (!error) {
            m_checked = m_pending.size();
            return true;
        }
        if (complete || error->error_len) return false;
        m_checked += error->valid_up_to;
        return true;
    }

    // The line moves into the output, and with it the room it took.
    void file_pending(SimulatorOutput& output) {
        output.handle_line(std::move(m_pending));
        m_pending = std::string();
        m_checked = 0;
    }

    std::string m_pending;
    // The first bytes of m_pending, which are valid UTF-8 and end at the end of a character.
    std::size_t m_checked = 0;
};

}  // namespace

void handle_simulator_line(OutputLines& lines, std::string line) {
    if (line.starts_with(kWhatWentWrong)) {
        lines.capturing = true;
        lines.captured.clear();
    } else if (line.starts_with(kTry)) {
        lines.capturing = false;
    } else if (lines.capturing && has_non_white_space(line) && lines.captured.size() < OutputLines::kCapturedLines) {
        lines.captured.emplace_back(line);
    }
    if (lines.tail.size() == OutputLines::kTailLines) lines.tail.pop_front();
    lines.tail.push_back(std::move(line));
}

std::vector<std::string> report_lines(const OutputLines& lines) {
    if (!lines.captured.empty()) return lines.captured;
    return {lines.tail.begin(), lines.tail.end()};
}

void SimulatorOutput::handle_line(std::string line) {
    std::lock_guard lock(m_mutex);
    handle_simulator_line(m_lines, std::move(line));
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
    LineCutter cutter;
    bool collecting = true;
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
            if (collecting) cutter.finish(*output);
            break;
        }
        // After a line that isn't UTF-8 nothing more is kept, but the pipe is still read to its end: a
        // closed pipe would kill the program at its next write.
        if (collecting && !cutter.add(*output, std::string_view(buffer, static_cast<std::size_t>(size)))) {
            collecting = false;
            cutter = LineCutter();
            output->reader_ended();
        }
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
