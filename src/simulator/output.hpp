#pragma once
// What a running simulation prints: the last lines of both of its pipes and the error section that
// Gradle prints after a failed build, kept for the report sent when the simulation ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/process/unique_fd.hpp"

namespace ombrix::simulator {

// The lines kept of one run; the readers and the report share it behind SimulatorOutput's lock.
struct OutputLines {
    static constexpr std::size_t kTailLines = 20;
    static constexpr std::size_t kCapturedLines = 200;

    // The last lines of both pipes together, oldest first, every line as read.
    std::deque<std::string> tail;
    // The non-blank lines of the latest error section, whole.
    std::vector<std::string> captured;
    // Between a "* What went wrong:" line and the next "* Try:" line.
    bool capturing = false;
};

// Files one line: it may start or end the error section, is captured while one is open, and always
// joins the tail.
void handle_simulator_line(OutputLines& lines, std::string line);

// The lines the report carries: the error section when one was captured, otherwise the tail.
std::vector<std::string> report_lines(const OutputLines& lines);

// The output of one run, shared by its two readers and its waiter. It also counts the readers that
// may still file lines, so that the waiter can give them a moment to deliver the last lines, which a
// build tool prints right before it exits.
class SimulatorOutput {
public:
    void handle_line(std::string line);
    std::vector<std::string> report() const;

    void reader_started();
    void reader_ended();
    // Waits until every reader has ended or the limit passed; answers whether they all ended.
    bool wait_for_readers(std::chrono::milliseconds limit) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_readers_done;
    OutputLines m_lines;
    int m_open_readers = 0;
};

// The body of an output reader: reads the pipe in blocks of 8,192 bytes, cuts it into lines and files
// them until the end of the pipe, a read error, or until `stop_fd` becomes readable. At a line that
// isn't UTF-8 it stops filing lines (and counts as ended) but reads on to the end of the pipe, so the
// program never writes into a closed pipe. Closes the pipe and marks the reader ended in any case.
void read_simulator_output(std::shared_ptr<SimulatorOutput> output, UniqueFd pipe, int stop_fd);

// The payload of "simulator-exited", its keys in the order path, stopped, success, output.
std::string exit_payload(std::string_view path, bool stopped, bool success, const std::vector<std::string>& output);

}  // namespace ombrix::simulator
