#pragma once
// The real program built with the driver page (driver/pages), started as a user starts it in a
// sandbox of per-user folders, and driven through its windows' agent sockets; and a loopback HTTP
// server whose answers never end, which notes when the program closes each connection.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/agent_window/support.hpp"
#include "tests/shell/program.hpp"
#include "tests/simulator/support.hpp"
#include "tests/support/descriptors.hpp"
#include "tests/support/http_server.hpp"

namespace ombrix::hygiene_test {

using namespace shell_test;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The program with the driver page, in the sandbox, its temporary folder the sandbox's folder of that
// name.
inline process::Command driver_program(const Sandbox& sandbox, const std::string& temporary = "tmp") {
    auto command = sandbox.command({}, sandbox.path("work"));
    command.program = OMBRIX_DRIVER_PROBE;
    fs::create_directories(sandbox.path(temporary));
    command.environment.set("TMPDIR", sandbox.path(temporary));
    return command;
}

// The program's command run in a mount namespace of its own, after the shell lines `setup` have run
// there (as root); the mounts end with the program.
inline process::Command in_own_mounts(process::Command command, const std::string& setup) {
    std::vector<std::string> args{"--mount", "--propagation", "private", "sh", "-c", setup + " && exec \"$0\" \"$@\"",
                                  command.program};
    args.insert(args.end(), command.args.begin(), command.args.end());
    command.args = std::move(args);
    command.program = "unshare";
    return command;
}

// Why no tmpfs can be mounted in a mount namespace here (it needs root); none when one can.
inline std::optional<std::string> tmpfs_refused() {
    process::Command probe{.program = "unshare",
                           .args = {"--mount", "--propagation", "private", "sh", "-c",
                                    "d=$(mktemp -d) && mount -t tmpfs -o size=64k ombrix-test-probe \"$d\"; s=$?; "
                                    "umount \"$d\" 2>/dev/null; rmdir \"$d\"; exit $s"}};
    probe.in = process::Stdio::Null;
    probe.out = probe.err = process::Stdio::Pipe;
    auto tried = process::run_collect(probe, testing::kWorkLimit);
    if (!tried) return tried.error();
    if (!tried->status.success()) return tried->err.empty() ? std::string("mount failed") : tried->err;
    return std::nullopt;
}

// A path as the process sees it in its own mount namespace.
inline fs::path seen_by(pid_t pid, const fs::path& path) { return fs::path("/proc/" + std::to_string(pid) + "/root") / path.relative_path(); }

// One window of the program, driven through its agent socket; the connection stays open for as long as
// the driver lives, as an agent's would.
class Driver {
public:
    explicit Driver(const fs::path& socket) : m_client(socket) {}

    bool connected() const { return m_client.connect_error() == 0; }

    // Runs the command in the window's page with the arguments, giving a channel to each argument named
    // in `channels`: {"ok": value} or {"error": text}.
    json run(const std::string& command, json args = json::object(), std::vector<std::string> channels = {}) {
        return send({{"command", command}, {"args", std::move(args)}, {"channels", std::move(channels)}});
    }

    // Runs a command that takes a raw body: the UTF-8 bytes of `body`, with the headers.
    json run_raw(const std::string& command, const std::string& body, json headers = json::object()) {
        return send({{"command", command}, {"body", body}, {"headers", std::move(headers)}});
    }

private:
    json send(json args) {
        // The window side forwards any command of the agent interface to the page; which one carries the
        // request does not matter to the driver page.
        json request = {{"jsonrpc", "2.0"},
                        {"id", m_next++},
                        {"method", "call"},
                        {"params", {{"name", "settings_update"}, {"args", std::move(args)}}}};
        m_client.write(request.dump() + "\n");
        std::string line = m_client.read_line(std::chrono::seconds(60));
        json answer = json::parse(line, nullptr, false);
        if (!answer.is_object() || !answer.contains("result")) return {{"error", "no answer: " + line}};
        return answer["result"];
    }

    agent::window::testing::RawClient m_client;
    int m_next = 1;
};

// Waits for the agent socket of a window that is not among `known`, adds it there and connects a
// driver to it; null when none came within the limit.
inline std::unique_ptr<Driver> drive_new_window(const fs::path& folder, std::vector<fs::path>& known,
                                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<fs::path> found;
    wait_until(
        [&] {
            for (const auto& socket : agent_sockets(folder))
                if (std::find(known.begin(), known.end(), socket) == known.end()) found = socket;
            return found.has_value();
        },
        limit);
    if (!found) return nullptr;
    known.push_back(*found);
    auto driver = std::make_unique<Driver>(*found);
    return driver->connected() ? std::move(driver) : nullptr;
}

// Processes that a test had the program start (a simulation's), killed when the test ends should the
// program not have ended them, so that a failed test leaves nothing running.
class Leftovers {
public:
    Leftovers() = default;
    Leftovers(const Leftovers&) = delete;
    Leftovers& operator=(const Leftovers&) = delete;
    ~Leftovers() {
        for (pid_t pid : m_pids)
            if (testing::process_runs(pid)) ::kill(pid, SIGKILL);
    }
    void add(const std::vector<pid_t>& pids) { m_pids.insert(m_pids.end(), pids.begin(), pids.end()); }

private:
    std::vector<pid_t> m_pids;
};

// The program with the driver page, started in a sandbox of its own, with a driver on its main window
// once that window's page listens.
struct DrivenProgram {
    // Turns the program's command into the one that is run (a wrapper that gives the program a mount
    // namespace or descriptors of its own), once the sandbox is there.
    using Prepare = std::function<process::Command(const Sandbox&, process::Command)>;

    explicit DrivenProgram(const std::string& temporary = "tmp", const Prepare& prepare = {})
        : program(prepare ? prepare(sandbox, driver_program(sandbox, temporary)) : driver_program(sandbox, temporary)) {
        if (program.started()) main = drive_new_window(agents(), windows);
    }
    // Where the windows' agent sockets are.
    fs::path agents() const { return sandbox.path("runtime"); }

    // Runs a simulation of a ready project in the sandbox whose Gradle wrapper runs `wrapper` (shell
    // lines, in the project's folder); answers the start's outcome.
    json start_simulation(const fs::path& project, const std::string& wrapper) {
        simulator_test::write_text(project / "build.gradle", simulator_test::ready_build_gradle());
        simulator_test::write_fake_gradlew(project, wrapper);
        return main->run("start_simulator", {{"path", project.string()}, {"module", nullptr}, {"changes", json::array()}});
    }

    Sandbox sandbox;
    // Before the program, so that what it leaves is ended after it.
    Leftovers leftovers;
    Running program;
    // The agent sockets of the windows driven so far.
    std::vector<fs::path> windows;
    std::unique_ptr<Driver> main;
};

// An HTTP server on 127.0.0.1 that answers every request with the given head and start of a body and
// then holds the connection until the client closes it (or the server ends). It notes when each
// connection was opened and when the client closed it.
class HeldServer {
public:
    explicit HeldServer(std::string answer)
        : m_answer(std::move(answer)),
          m_server([this](const testing::HttpRequestSeen&, testing::HttpServer& server, int fd) { hold(server, fd); },
                   testing::HttpServer::Connections::Concurrent) {}

    std::string url(std::string_view path) const { return m_server.url(path); }
    std::uint16_t port() const { return m_server.port(); }

    std::size_t connections() const {
        std::lock_guard lock(m_mutex);
        return m_closed.size();
    }
    // Whether every connection so far has been closed by the client by the deadline; waits until then.
    bool all_closed_by(Clock::time_point deadline) const {
        for (;;) {
            {
                std::lock_guard lock(m_mutex);
                if (std::all_of(m_closed.begin(), m_closed.end(), [&](const auto& at) { return at && *at <= deadline; }))
                    return true;
            }
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void hold(testing::HttpServer& server, int fd) {
        std::size_t index;
        {
            std::lock_guard lock(m_mutex);
            index = m_closed.size();
            m_closed.emplace_back();
        }
        testing::HttpServer::send_all(fd, m_answer);
        // Bounded: no test holds a connection for longer than two minutes.
        for (int round = 0; round < 1200 && !server.stopping(); ++round) {
            pollfd p{fd, POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char scratch[4096];
            if (::recv(fd, scratch, sizeof scratch, 0) > 0) continue;
            std::lock_guard lock(m_mutex);
            m_closed[index] = Clock::now();
            return;
        }
    }

    const std::string m_answer;
    mutable std::mutex m_mutex;
    std::vector<std::optional<Clock::time_point>> m_closed;
    // Last: its threads use what is above until it has ended.
    testing::HttpServer m_server;
};

// The descriptors among `held` that are the test's connections: TCP connections to one of the ports,
// and Unix sockets named in the folder (an agent socket, or a connection accepted on one).
inline std::vector<std::string> test_connections(const std::vector<testing::HeldDescriptor>& held,
                                                 const std::set<std::uint16_t>& ports, const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& descriptor : held) {
        bool ours = (descriptor.kind == "tcp" && ports.contains(descriptor.remote_port)) ||
                    (descriptor.kind == "unix" && descriptor.local.starts_with(folder.string() + "/"));
        if (ours) found.push_back(descriptor.text());
    }
    return found;
}

}  // namespace ombrix::hygiene_test
