// Start-up of the console roles, each beside /bin/true and a static program that prints one line, in
// the same run: `ombrix --version`, `ombrix window list` against one open window of a real desktop
// program (under the benchmark's X server), and `ombrix mcp` up to its answer to `tools/list` after
// `initialize`. Every repetition is one process; the figures are the median wall time and the peak
// resident memory of the process (as the kernel counts it for the finished child).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Per-user folders of the benchmark's own, so that no run reads or writes the user's.
struct Folders {
    Folders() {
        char pattern[] = "/tmp/ombrix-agent-bench-XXXXXX";
        root = mkdtemp(pattern);
        for (auto name : {"home", "config", "data", "cache", "runtime", "xdg-runtime"}) fs::create_directories(root / name);
        chmod((root / "runtime").c_str(), 0700);
        chmod((root / "xdg-runtime").c_str(), 0700);
    }
    ~Folders() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    ombrix::process::Environment environment() const {
        ombrix::process::Environment env;
        env.set("HOME", root / "home")
            .set("XDG_CONFIG_HOME", root / "config")
            .set("XDG_DATA_HOME", root / "data")
            .set("XDG_CACHE_HOME", root / "cache")
            .set("XDG_RUNTIME_DIR", root / "xdg-runtime")
            .set("OMBRIX_RUNTIME_DIR", root / "runtime")
            .set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
        return env;
    }
    fs::path root;
};

const Folders& folders() {
    static Folders instance;
    return instance;
}

struct Run {
    double seconds = 0;
    double peak_mib = 0;
    bool ok = false;
};

struct Argv {
    explicit Argv(std::vector<std::string> words) : strings(std::move(words)) {
        for (auto& s : strings) pointers.push_back(s.data());
        pointers.push_back(nullptr);
    }
    std::vector<std::string> strings;
    std::vector<char*> pointers;
};

// Waits for the child at most 10 s (then kills it) and fills in its peak memory.
bool reap(pid_t pid, Run& run) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    rusage usage{};
    for (;;) {
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        if (done == pid) break;
        if (done < 0) return false;
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            wait4(pid, &status, 0, &usage);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    run.peak_mib = double(usage.ru_maxrss) / 1024.0;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the program with its output on /dev/null and waits for it to end.
Run run_to_end(const std::string& path, std::vector<std::string> args) {
    args.insert(args.begin(), path);
    Argv argv(std::move(args));
    auto entries = folders().environment().entries();
    Argv envp(entries);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Run run;
    pid_t pid;
    auto start = Clock::now();
    int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.pointers.data(), envp.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    // Waiting blocks here, so the time is taken when the child has ended, not at the next poll.
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_mib = double(usage.ru_maxrss) / 1024.0;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return run;
}

// Starts `ombrix mcp`, sends initialize, the initialized notification and tools/list at once, and
// takes the time when the answer to tools/list has arrived. Then ends the session by closing its input.
Run mcp_to_tools_list() {
    Run run;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return run;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]), close(in[1]);
        return run;
    }
    Argv argv({OMBRIX_BINARY, "mcp"});
    auto entries = folders().environment().entries();
    Argv envp(entries);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    auto start = Clock::now();
    int spawned = posix_spawn(&pid, OMBRIX_BINARY, &actions, nullptr, argv.pointers.data(), envp.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]), close(out[0]);
        return run;
    }
    std::string requests =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
        R"("clientInfo":{"name":"bench","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
        "\n";
    bool written = write(in[1], requests.data(), requests.size()) == ssize_t(requests.size());

    std::string received;
    bool answered = false;
    auto deadline = start + std::chrono::seconds(10);
    while (written && !answered && Clock::now() < deadline) {
        pollfd ready{out[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) continue;
        char buffer[65536];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        received.append(buffer, size_t(n));
        for (size_t begin = 0, end; (end = received.find('\n', begin)) != std::string::npos; begin = end + 1) {
            auto line = nlohmann::json::parse(received.substr(begin, end - begin), nullptr, false);
            if (line.is_object() && line.value("id", 0) == 2 && line.contains("result") &&
                line["result"].contains("tools") && !line["result"]["tools"].empty())
                answered = true;
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(in[1]);
    run.ok = reap(pid, run) && answered;
    close(out[0]);
    return run;
}

// The desktop program with its one window, started once for the window-list benchmark.
class OneWindow {
public:
    OneWindow() {
        if (!std::getenv("DISPLAY")) {
            m_error = "no X display: run under xvfb-run";
            return;
        }
        ombrix::process::Command command{.program = OMBRIX_BINARY, .working_folder = folders().root};
        command.environment = folders().environment();
        command.in = command.out = command.err = ombrix::process::Stdio::Null;
        auto child = ombrix::process::spawn(command);
        if (!child) {
            m_error = "the desktop program did not start: " + child.error();
            return;
        }
        m_child = std::make_unique<ombrix::process::Child>(std::move(*child));
        // Its agent socket opens as the page loads: ask until the window is listed.
        ombrix::process::Command list{.program = OMBRIX_BINARY, .args = {"window", "list", "--json-output"}};
        list.environment = folders().environment();
        list.in = ombrix::process::Stdio::Null;
        list.out = list.err = ombrix::process::Stdio::Pipe;
        auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Clock::now() < deadline) {
            auto output = ombrix::process::run_collect(list, std::chrono::seconds(10));
            if (output && output->status.success()) {
                auto answer = nlohmann::json::parse(output->out, nullptr, false);
                if (answer.is_object() && answer["windows"].size() == 1) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        m_error = "the desktop program's window was not listed within a minute";
    }
    ~OneWindow() {
        if (m_child) {
            m_child->kill_tree();
            (void)m_child->wait();
        }
    }
    const std::string& error() const { return m_error; }

private:
    std::unique_ptr<ombrix::process::Child> m_child;
    std::string m_error;
};

void measure(benchmark::State& state, const std::function<Run()>& once) {
    for (auto _ : state) {
        auto run = once();
        if (!run.ok) {
            state.SkipWithError("the program failed");
            break;
        }
        state.SetIterationTime(run.seconds);
        state.counters["peak_MiB"] = run.peak_mib;
    }
}

void BinTrue(benchmark::State& state) { measure(state, [] { return run_to_end("/bin/true", {}); }); }
void StaticHello(benchmark::State& state) { measure(state, [] { return run_to_end(STATIC_HELLO, {}); }); }
void OmbrixVersion(benchmark::State& state) { measure(state, [] { return run_to_end(OMBRIX_BINARY, {"--version"}); }); }

void OmbrixWindowListOneWindow(benchmark::State& state) {
    static OneWindow window;
    if (!window.error().empty()) return state.SkipWithError(window.error().c_str());
    measure(state, [] { return run_to_end(OMBRIX_BINARY, {"window", "list"}); });
}

void OmbrixMcpInitializeToolsList(benchmark::State& state) { measure(state, mcp_to_tools_list); }

constexpr int kRepetitions = 21;

void one_process_each(benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
}

BENCHMARK(BinTrue)->Apply(one_process_each);
BENCHMARK(StaticHello)->Apply(one_process_each);
BENCHMARK(OmbrixVersion)->Apply(one_process_each);
BENCHMARK(OmbrixWindowListOneWindow)->Apply(one_process_each);
BENCHMARK(OmbrixMcpInitializeToolsList)->Apply(one_process_each);

}  // namespace

BENCHMARK_MAIN();
