/*
 * Starts the program with the argument `mcp` and exchanges raw bytes with it over three pipes.
 * send() writes to its input, while line() gathers output in m_buffer and cuts off one line per
 * call, leaving the rest for the next. finish() comes last, as it closes the input and moves the
 * buffer out.
 */
#pragma once
// Runs `ombrix mcp` with pipes on its standard streams, to talk to it one raw line at a time.

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/process/process.hpp"

namespace ombrix::test {

class McpProcess {
public:
    explicit McpProcess(const std::map<std::string, std::string>& env = {}) {
        process::Command command;
        command.program = OMBRIX_BINARY;
        command.args = {"mcp"};
        for (const auto& [name, value] : env) command.environment.set(name, value);
        command.in = command.out = command.err = process::Stdio::Pipe;
        auto child = process::spawn(command);
        if (!child) throw std::runtime_error(child.error());
        m_child.emplace(std::move(*child));
        m_in = m_child->take_stdin();
        m_out = m_child->take_stdout();
        m_err = m_child->take_stderr();
    }

    void send(const std::string& bytes) {
        // A partial write counts as a failure and is not continued. The caller supplies the line
        // feed.
        if (::write(m_in.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("write to the server failed");
    }

    // The next line on standard output, without its line feed; none when nothing came in time.
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // Fixed once, so output arriving in small pieces does not extend the wait.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            // Looks in the buffer before the clock, so a line already read is returned even with a
            // limit of zero. After reading "a\nb\n", this call returns "a" and the next returns
            // "b".
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd wait{m_out.get(), POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t count = ::read(m_out.get(), chunk, sizeof chunk);
            // At the end of the output this returns before the limit, and an unfinished line stays
            // buffered for finish().
            if (count <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    // `code` stays empty when waiting fails or the server has not ended in time.
    struct End {
        std::string rest_of_output;
        std::string err;
        std::optional<int> code;
    };

    // Closes standard input and collects what is left until the server ends (at most 20 seconds).
    End finish() {
        // Closing the input tells the server that no more requests come, so this precedes the
        // draining.
        m_in.reset();
        End end;
        auto drain = [](int fd, std::string& into) {
            char chunk[65536];
            // 400 rounds of 50 ms bound a silent pipe to about 20 s, for each of the two pipes.
            for (int round = 0; round < 400; ++round) {
                pollfd wait{fd, POLLIN, 0};
                if (::poll(&wait, 1, 50) <= 0) continue;
                ssize_t count = ::read(fd, chunk, sizeof chunk);
                if (count <= 0) return;
                into.append(chunk, static_cast<std::size_t>(count));
            }
        };
        drain(m_out.get(), m_buffer);
        drain(m_err.get(), end.err);
        end.rest_of_output = std::move(m_buffer);
        auto status = m_child->wait_for(std::chrono::seconds(20));
        if (status && *status) end.code = (*status)->code;
        return end;
    }

private:
    std::optional<process::Child> m_child;
    UniqueFd m_in, m_out, m_err;
    std::string m_buffer;
};

}  // namespace ombrix::test
