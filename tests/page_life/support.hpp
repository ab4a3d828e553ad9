#pragma once
// The real program built with the page-life page (pages/), started as a user starts it in a sandbox of
// per-user folders, its error stream kept; driven through its main window's agent socket, one
// connection per request, so that a request the page never answers holds no other up.

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64/base64.hpp"
#include "base/process/process.hpp"
#include "tests/agent_window/support.hpp"
#include "tests/shell/program.hpp"
#include "tests/support/descriptors.hpp"

namespace ombrix::page_life_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using shell_test::agent_sockets;
using shell_test::wait_until;

// The limit on open descriptors of a process as /proc/<pid>/limits tells it: {soft, hard}.
inline std::optional<std::pair<long, long>> open_file_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("Max open files")) continue;
        long soft = 0, hard = 0;
        if (std::sscanf(line.c_str() + 14, "%ld %ld", &soft, &hard) == 2) return std::pair{soft, hard};
    }
    return std::nullopt;
}

// How many descriptors the process holds now.
inline std::size_t open_descriptors(pid_t pid) {
    std::error_code error;
    std::size_t count = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error); !error && it != fs::directory_iterator();
         it.increment(error))
        ++count;
    return count;
}

using testing::status_kib;
using testing::web_processes;

// The program with the page-life page, in a sandbox of its own; what it writes to its error stream is
// kept for the test.
class Program {
public:
    // `limit`, when given, is the limit on open descriptors {soft, hard} the program starts with.
    explicit Program(std::optional<std::pair<rlim_t, rlim_t>> limit = std::nullopt) {
        auto command = m_sandbox.command({}, m_sandbox.path("work"));
        command.program = OMBRIX_PAGE_LIFE_PROBE;
        fs::create_directories(m_sandbox.path("tmp"));
        command.environment.set("TMPDIR", m_sandbox.path("tmp"));
        command.err = process::Stdio::Pipe;
        // The program inherits the test's limit; the test's own is put back after the start where the
        // system lets it (lowering a hard limit is for good without the privilege to raise it).
        struct rlimit before {};
        ::getrlimit(RLIMIT_NOFILE, &before);
        if (limit) {
            struct rlimit lowered{limit->first, limit->second};
            if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) ADD_FAILURE() << "the test could not set the limit";
        }
        auto child = process::spawn(command);
        if (limit) (void)::setrlimit(RLIMIT_NOFILE, &before);
        if (!child) {
            ADD_FAILURE() << "the program did not start: " << child.error();
            return;
        }
        m_child.emplace(std::move(*child));
        m_reader = std::thread([this, fd = m_child->take_stderr()] { read_errors(fd.get()); });
    }
    ~Program() {
        if (m_child) {
            m_child->kill_tree();
            (void)m_child->wait();
        }
        m_stop = true;
        if (m_reader.joinable()) m_reader.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return m_child.has_value(); }
    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    const shell_test::Sandbox& sandbox() const { return m_sandbox; }

    std::string errors() const {
        std::lock_guard lock(m_mutex);
        return m_errors;
    }

    // The main window's agent socket, once the program has made it.
    std::optional<fs::path> socket(std::chrono::milliseconds limit = ombrix::testing::kWorkLimit) const {
        std::optional<fs::path> found;
        wait_until(
            [&] {
                auto sockets = agent_sockets(m_sandbox.path("runtime"));
                if (!sockets.empty()) found = sockets.back();
                return found.has_value();
            },
            limit);
        return found;
    }

    // Runs the command in the page on a connection of its own: {"ok": value} or {"error": text}; null
    // when no answer came within the limit or the connection failed.
    json run(const std::string& command, json args = json::object(), std::chrono::milliseconds limit = 60s) const {
        auto path = socket();
        if (!path) return nullptr;
        agent::window::testing::RawClient client(*path);
        if (client.connect_error() != 0) return nullptr;
        json request = {{"jsonrpc", "2.0"},
                        {"id", 1},
                        {"method", "call"},
                        {"params", {{"name", "settings_update"}, {"args", {{"command", command}, {"args", std::move(args)}}}}}};
        client.write(request.dump() + "\n");
        json answer = json::parse(client.read_line(limit), nullptr, false);
        if (!answer.is_object()) return nullptr;
        if (answer.contains("result")) return answer["result"];
        return {{"error", answer.value("error", json()).dump()}};
    }

    // Asks the page for its state until it answers, each time on a new connection, for at most `limit`:
    // a request that reached no page (the window shows another, or none) is given up after a while.
    json page_when_ready(std::chrono::milliseconds limit = 120s) const {
        json page;
        wait_until(
            [&] {
                page = run("page:page", json::object(), 5s);
                return page.is_object() && page.contains("ok");
            },
            limit);
        return page.is_object() && page.contains("ok") ? page["ok"] : json();
    }

    // Makes `count` calls at once from the page, each with the same raw body of `size` bytes, which the
    // program writes to `file`: the page's {"ok": {answered, errors}}, or the failure.
    json write_bodies(const fs::path& file, int count, int size, std::chrono::milliseconds limit = 60s) const {
        return run("page:burst",
                   {{"count", count},
                    {"size", size},
                    {"command", "save_live_export"},
                    {"headers", {{"path", base64::encode(file.string())}}}},
                   limit);
    }

    // Whether a call with a raw body, and the calls after it, still go through the web process
    // extension; adds test failures where not.
    void expect_calls_through_the_extension() const {
        const fs::path file = m_sandbox.path("tmp") / "through-the-extension";
        json raw = write_bodies(file, 3, 4096);
        EXPECT_EQ(raw, json({{"ok", {{"answered", 3}, {"errors", json::object()}}}})) << raw << "\nthe program wrote:\n" << errors();
        std::error_code error;
        EXPECT_EQ(fs::file_size(file, error), 4096u);
        json page = run("page:page");
        EXPECT_EQ(page.is_object() && page.contains("ok") ? page["ok"]["schemeCalls"] : page, 0)
            << "calls went by the app scheme: " << page;
    }

private:
    void read_errors(int fd) {
        char chunk[4096];
        while (!m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            std::lock_guard lock(m_mutex);
            m_errors.append(chunk, std::size_t(n));
        }
    }

    shell_test::Sandbox m_sandbox;
    std::optional<process::Child> m_child;
    mutable std::mutex m_mutex;
    std::string m_errors;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

}  // namespace ombrix::page_life_test
